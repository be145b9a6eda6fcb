// What the utility's command line asks for: the service to log in to and,
// for a start without a typed password (a demo, a test), the account and a
// file that holds its password. The password itself never appears on the
// command line, where every user of the machine can read it in /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zukagui {

// The login dialog's edits hold this many characters at most.
constexpr std::size_t kLoginTextMax = 20;

struct StartOptions {
    std::string server;       // dotted IPv4 address; empty: the dialog's default
    std::string user;         // empty: the dialog's default account
    std::string passwordFile; // empty: the user types the password
    // 0: the service's fixed port.
    std::uint16_t commandPort = 0, noticePort = 0, discoveryPort = 0;

    // The login dialog is filled and submitted by itself.
    bool LogsInByItself() const { return !passwordFile.empty(); }
};

// The usage text for --help and for a command line that is refused.
std::string StartUsage(const std::string& program);

// Parses the arguments after the program's name (the toolkit's own have
// been taken out already). False with a message for the user in *error.
bool ParseStartOptions(const std::vector<std::string>& args, StartOptions* out, std::string* error);

// The password on the first line of `path` (its line end taken off). The
// file must be a plain file of this user that no one else may read or write,
// and not a link; otherwise, or when it holds no password, false with a
// message for the user in *error.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

// Overwrites the text with zeros before it is emptied.
void WipeSecret(std::string& secret);

} // namespace zukagui
