"""Checks that `import morvane` loads no Arrow: neither the pyarrow module nor any Arrow library.

The package is laid out in a temporary folder from the source tree's python/morvane and the built
extension files (_internal and _arrow.so side by side, as installed), then imported by a fresh
interpreter, which reports what it loaded.
"""

import argparse
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import sys
import morvane
maps = open("/proc/self/maps").read()
loaded = sorted({line.split()[-1] for line in maps.splitlines() if "libarrow" in line or "libparquet" in line})
print("pyarrow imported:", "pyarrow" in sys.modules)
print("Arrow libraries mapped:", loaded)
sys.exit(1 if "pyarrow" in sys.modules or loaded else 0)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--package-dir", required=True, help="python/morvane of the source tree")
    ap.add_argument("--built", action="append", required=True, help="a built extension file of the package")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="morvane-import-") as root:
        package = os.path.join(root, "morvane")
        os.mkdir(package)
        for name in os.listdir(args.package_dir):
            if name != "__pycache__":
                os.symlink(os.path.join(args.package_dir, name), os.path.join(package, name))
        for path in args.built:
            os.symlink(path, os.path.join(package, os.path.basename(path)))
        env = dict(os.environ, PYTHONPATH=root, PYTHONDONTWRITEBYTECODE="1")
        child = subprocess.run([sys.executable, "-c", CHILD], cwd=root, env=env, capture_output=True, text=True,
                               timeout=120)
    print(child.stdout + child.stderr, end="")
    if child.returncode != 0:
        print("FAILED: import morvane must not load Arrow")
        return 1
    print("OK: import morvane loads no Arrow")
    return 0


if __name__ == "__main__":
    sys.exit(main())
