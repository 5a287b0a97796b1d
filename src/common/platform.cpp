// The Windows entry routine of the DLL. Loading constructs the globals and
// starts nothing; attach and detach have nothing to do.
#include "common/platform.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
#endif
