/*
 * Finds the executable's folder and decides where settings.ini and the program's other stored
 * files go. SettingsFilePath puts $PIXMILL_SETTINGS first, then a settings.ini already beside the
 * executable, then the per-user config home taken from $XDG_CONFIG_HOME or the home folder.
 * ConfigFolder follows the same order without the program folder. CurrentConfigEnvironment reads
 * the process's environment, while ConfigHome and SettingsFilePathFor take an environment as a
 * parameter and work from whatever they are given.
 */
#include "engine/programfolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pixmill {

namespace {

std::string WithSeparator(std::string folder)
{
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

std::string EnvText(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string ProgramFolder()
{
    std::vector<char> buffer(512);
    for (;;) {
        // readlink neither appends a NUL nor reports a cut, so a result that fills the buffer may
        // be truncated and only a shorter one is trusted. The buffer doubles from 512 bytes up to
        // 1 MiB; "/usr/bin/pixmill" then gives "/usr/bin/".
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string exe(buffer.data(), static_cast<size_t>(n));
            size_t slash = exe.rfind('/');
            if (slash == std::string::npos)
                return {};
            return exe.substr(0, slash + 1);
        }
        if (buffer.size() >= (size_t(1) << 20))  // no real path is this long
            return {};
        buffer.resize(buffer.size() * 2);  // the link may have been cut: try again with more room
    }
}

TConfigEnvironment CurrentConfigEnvironment()
{
    TConfigEnvironment env;
    env.XdgConfigHome = EnvText("XDG_CONFIG_HOME");
    env.Home = EnvText("HOME");
    if (env.Home.empty()) {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when it sets no limit, and 16384 bytes are used instead.
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        // Only a found entry with a home folder sets Home; otherwise Home stays "" and ConfigHome
        // gives "".
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            env.Home = found->pw_dir;
    }
    return env;
}

std::string ConfigHome(const TConfigEnvironment& env)
{
    if (!env.XdgConfigHome.empty() && env.XdgConfigHome.front() == '/')
        return WithSeparator(env.XdgConfigHome);
    return env.Home.empty() ? std::string() : WithSeparator(env.Home) + ".config/";
}

std::string SettingsFilePathFor(const std::string& programFolder, const TConfigEnvironment& env)
{
    const std::string folder = WithSeparator(programFolder);
    // An empty programFolder stays empty after WithSeparator, and the check for a portable copy is
    // skipped.
    if (!folder.empty() && access((folder + "settings.ini").c_str(), F_OK) == 0)
        return folder + "settings.ini";

    const std::string configHome = ConfigHome(env);
    if (configHome.empty())  // no home at all: keep the program's own path, a write then reports it
        return folder + "settings.ini";
    return configHome + "pixmill/settings.ini";
}

std::string ConfigFolder()
{
    if (const char* env = std::getenv("PIXMILL_SETTINGS"); env && *env) {
        const std::string path = env;
        const size_t slash = path.rfind('/');
        // "settings.ini" with no slash gives "./", the current directory.
        return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    }
    const std::string home = ConfigHome(CurrentConfigEnvironment());
    // Without a home, ".config/" is taken relative to the current directory.
    return home.empty() ? std::string(".config/") : home;
}

std::string SettingsFilePath()
{
    // One file for the program, the options library and pixmill-batch of this process; tests and
    // scripts point all three elsewhere at once.
    if (const char* env = std::getenv("PIXMILL_SETTINGS"); env && *env)
        return env;
    return SettingsFilePathFor(ProgramFolder(), CurrentConfigEnvironment());
}

}  // namespace pixmill
