// Settings of the virtual PC: environment variable QPX_<NAME> first, then key
// <IniKey> of section "[Host]" of "oxa.ini" in the current directory.
#pragma once
#include <string>

#include "export.h"

namespace qpx::pc {

// name is the part after "QPX_", e.g. "DEBUGGER", "RAM_KB", "FATAL_PAUSE_MS",
// "DRIVE_C". The [Host] key is the same name in CamelCase without the
// underscores ("Debugger", "RamKb", "FatalPauseMs", "DriveC"), compared
// without regard to case. Returns false when neither is set.
QPX_PC_API bool GetSetting(const char* name, std::string* value);
QPX_PC_API long GetSettingInt(const char* name, long default_value);
// Forget cached [Host] values (tests change oxa.ini and the environment).
QPX_PC_API void ReloadSettings();

}  // namespace qpx::pc
