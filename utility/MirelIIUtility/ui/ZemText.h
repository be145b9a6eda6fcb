// Window texts from the language file, as Qt strings.
#pragma once

#include <QString>

#include <string>

#include "Common.h"

namespace zukagui {

inline QString QStr(const std::string& s)
{
    return QString::fromStdString(s);
}
inline std::string StdStr(const QString& s)
{
    return s.toStdString();
}
// The text of an IDS_ key (empty when missing).
inline QString IniText(const char* key)
{
    return QString::fromStdString(ReadIniStringKey(key));
}

} // namespace zukagui
