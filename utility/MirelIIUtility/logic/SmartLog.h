// The local history of the SMART data read from the disks: one text record
// per disk and reading, newest first, in ZemSmartLog.txt in the user's data
// folder. The file is a sequence of 4096-byte blocks, each one record text
// (at most 4095 characters) padded with zero bytes; no header; at most 499
// blocks, the oldest dropped first. A copy "<log>.tmp" lies beside it while
// it is rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "LocalEnv.h"
#include "PdLayoutInfo.h"

namespace zukagui {

inline constexpr const char* kSmartLogName = "ZemSmartLog.txt";
constexpr std::size_t kSmartSectorSize = 512;
constexpr std::size_t kSmartBlockSize = 4096;
constexpr std::size_t kSmartLogMaxBlocks = 499;
// A rewrite that would make the file larger than this drops the oldest block.
constexpr long long kSmartLogSizeLimit = 2047999;

// The record text of one reading of a disk. Every byte of the 512-byte data
// structure appears exactly once, in the line of the field it belongs to.
std::string BuildSmartRecord(const PdLayoutInfo& disk, const unsigned char data[kSmartSectorSize],
                             const LocalTime& now);

// The log's full name in the data folder; false when there is no folder.
bool GetSmartLogPath(std::string& out);

// Builds the record of a reading (record receives it once built) and puts it
// in front of the log. 1 when the record went into the file; 0 otherwise,
// after one error box (none when the data folder is missing). The log keeps
// its read-only mark in every case.
int WriteSmartLog(std::string& record, const PdLayoutInfo& disk, const unsigned char data[kSmartSectorSize]);

// The program that shows the whole history, and its start: the log is
// marked read-only and handed to the viewer as its one argument. False when
// there is no folder or the viewer did not start.
inline constexpr const char* kSmartLogViewer = "xdg-open";
bool OpenSmartLogHistory();

} // namespace zukagui
