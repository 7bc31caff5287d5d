"""Stand-in of the hosted service for tests and the demo; see README.md."""
