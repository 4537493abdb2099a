#pragma once
// Where the program lives and where its settings.ini goes. The program, the options library and
// pixmill-batch all compute the path the same way, from the running executable.

#include <string>

namespace pixmill {

// Folder of the running executable with "/" appended; "" when the system does not tell us.
std::string ProgramFolder();

// What the settings path depends on besides the program folder.
struct TConfigEnvironment {
    std::string XdgConfigHome;  // $XDG_CONFIG_HOME, may be empty
    std::string Home;           // $HOME, or the home folder of the user when it is unset
};

TConfigEnvironment CurrentConfigEnvironment();

// The per-user file <config home>/pixmill/settings.ini, so that one account never sees the choices
// of another; programFolder + "settings.ini" when that file already exists (a portable copy that
// carries its settings with it). A writable program folder alone does not make it the place.
// $XDG_CONFIG_HOME when it is an absolute path (a relative one is invalid by its own rules), else
// ~/.config; "" without a home. Ends with "/" when not empty.
std::string ConfigHome(const TConfigEnvironment& env);

std::string SettingsFilePathFor(const std::string& programFolder, const TConfigEnvironment& env);

// $PIXMILL_SETTINGS when set, else SettingsFilePathFor(ProgramFolder(), CurrentConfigEnvironment()).
std::string SettingsFilePath();

// The one folder for everything else the program stores (window layout, last folder, the file
// dialog's state): the folder of $PIXMILL_SETTINGS when set, else $XDG_CONFIG_HOME, else ~/.config.
// Ends with "/".
std::string ConfigFolder();

}  // namespace pixmill
