#pragma once

#include "ManualClock.h"
#include "app/Unit1.h"
#include "audio/SimulatedBackend.h"

#include <QTemporaryDir>
#include <memory>
#include <optional>

// A fresh alarm window on the simulated sound device and a settable clock, with its settings
// file in a folder of its own. The timers are stopped: tests run the ticks themselves.
struct FormFixture {
    // Creates the window; with `settings`, a settings file holding exactly those bytes first.
    TForm1& create(const std::optional<QByteArray>& settings = std::nullopt);
    QString settingsPath() const { return folder.filePath(QStringLiteral("vexmorn-alarm.ini")); }
    // An empty file of that name in the fixture's folder, such as a media file to choose.
    QString createFile(const QString& name) const;
    // Advances the clock by one watcher period and runs the watcher.
    void tick();

    SimulatedBackend audio;
    ManualClock clock;
    QTemporaryDir folder;
    // $XDG_RUNTIME_DIR while the window lives, where it keeps the record of a held volume.
    QTemporaryDir runtime;
    std::unique_ptr<TForm1> form;
};
