#pragma once

#include <QString>
#include <optional>

// The settings file: two text lines, the alarm hour and the alarm minute.

// The program's own path with its extension replaced by ".ini".
QString SettingsFilePath();

// The whole file with every line end (CR LF, lone CR, lone LF) made a LF; no value when
// there is no file yet, as on the first run. Throws AppError when it exists but cannot be read.
std::optional<QString> ReadSettingsFile(const QString& path);

// Replaces the file with text, byte for byte, never leaving it half-written: on any failure
// the old file stays as it was and AppError is thrown.
void WriteSettingsFile(const QString& path, const QString& text);
