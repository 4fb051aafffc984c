// placeholder
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "tessaly", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_tessaly() { return PyModule_Create2(&def, 1013); }
