#pragma once

#include "audio/AudioBackend.h"

#include <QString>
#include <optional>

// While the output's volume is the program's (from the first ring until it is put back), a
// small file says what to put back and what the program set last, so that a start after a
// crash can repair it: $XDG_RUNTIME_DIR/vexmorn-alarm-volume, private to the user.
class VolumeRecord {
public:
    struct Content {
        VolumeLevels restore; // the user's volume and mute, from before the first ring
        VolumeLevels setLast; // the output as the program left it last
        bool operator==(const Content&) const = default;
    };

    // The record in $XDG_RUNTIME_DIR; none is kept where that is unset or not absolute.
    VolumeRecord();
    explicit VolumeRecord(QString path);

    // Replaces the record at once (never half-written, mode 0600). False when it could not be
    // written.
    bool Keep(const Content& content);
    // The record as last kept; nothing when there is none or it cannot be read.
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
