#pragma once

#include <QString>
#include <optional>

// The settings file: two text lines, the alarm hour and the alarm minute.

// The program's own path with its extension replaced by ".ini", when the program's folder is
// writable (a build tree, a portable folder). An installed program (its data in
// ../share/vexmorn-alarm) or one that cannot write beside itself keeps the same file in the
// user's config folder: $XDG_CONFIG_HOME/vexmorn-alarm/.
QString SettingsFilePath();

// The same for the program at programPath.
QString SettingsFilePathFor(const QString& programPath);

// The file's first 4 KiB with every line end (CR LF, lone CR, lone LF) made a LF; no value
// when there is no file yet, as on the first run. Throws AppError when it exists but cannot be
// read or is not a regular file (after following links), without ever blocking.
std::optional<QString> ReadSettingsFile(const QString& path);

// Replaces the file with text, byte for byte, never leaving it half-written: on any failure
// the old file stays as it was and AppError is thrown. Creates the file's folder if need be.
void WriteSettingsFile(const QString& path, const QString& text);
