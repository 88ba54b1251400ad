#pragma once

#include "audio/AudioBackend.h"

#include <QString>
#include <optional>

// While the output's volume is the program's (from the first ring until it is put back), a
// small file says what to put back and what the program set last, so that a start after a
// crash can repair it: vexmorn-alarm-volume in the user's private folder, the one that holds
// the one-copy lock ($XDG_RUNTIME_DIR when it is the user's alone).
class VolumeRecord {
public:
    struct Content {
        VolumeLevels restore; // the user's volume and mute, from before the first ring
        VolumeLevels setLast; // the output as the program left it last
        bool operator==(const Content&) const = default;
    };

    // The record in the user's private folder; none is kept where there is none, which is
    // said on standard error.
    VolumeRecord();
    explicit VolumeRecord(QString path);

    // Replaces the record at once (never half-written, mode 0600). False when it could not be
    // written.
    bool Keep(const Content& content);
    // The record as last kept; nothing when there is none or it cannot be read. Only a small
    // regular file of this user's is read, and only levels a desktop sets are taken; anything
    // else is ignored with a line on standard error.
    std::optional<Content> Read() const;
    void Remove();

    // At start: a record found now was left by a copy that ended without putting the volume
    // back. Puts back the user's volume and mute if the output is still as that copy set it
    // (nobody has changed it since), and otherwise leaves the output alone; the record goes
    // either way, unless the output cannot be read now. True when the volume was put back.
    bool RepairLeftOver(AudioBackend& audio);

private:
    QString path_;
};
