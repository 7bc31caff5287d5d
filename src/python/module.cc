// Entry point of the extension module morvane._internal (being filled in).
#include <Python.h>

static PyModuleDef_Slot internal_slots[] = {{0, nullptr}};
static PyModuleDef internal_def = {PyModuleDef_HEAD_INIT, "_internal", "", 0, nullptr, internal_slots, nullptr, nullptr, nullptr};

extern "C" PyMODINIT_FUNC PyInit__internal() { return PyModuleDef_Init(&internal_def); }
