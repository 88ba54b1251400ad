#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// A decoded sound held in memory: interleaved 16-bit samples.
struct Sound {
    unsigned channels = 1;
    unsigned sampleRate = 44100;
    std::vector<std::int16_t> samples;

    std::size_t frames() const { return samples.size() / channels; }
};

// Where relative sound names are looked for, in order: the current folder, the program's own
// folder, then the program's installed data folder.
QStringList soundFolders();

// The file a sound name such as "Beep\Buzz.wav" stands for (backslash as the folder
// separator), looking relative names up in the folders in order; nothing when it is not found.
std::optional<QString> resolveSoundName(const QString& name, const QStringList& folders);

// The file's samples, or nothing when libsndfile cannot read it or it holds no sound.
std::optional<Sound> decodeSoundFile(const QString& path);

// The short tone played instead of a sound that cannot be found or read, so a missing alarm
// file still wakes the user. Both ends are at zero, so it loops without a click.
Sound defaultTone();
