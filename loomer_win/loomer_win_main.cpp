// Loomer, the desktop network builder (Win32).
#include <windows.h>

#include "loomer_win/qxloomerwin.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) { return qx::loomer::RunLoomer(instance, show); }
