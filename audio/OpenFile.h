#pragma once

#include <QString>
#include <functional>
#include <utility>

class QObject;

// Opens a local file with the program the desktop associates with it: the desktop's opener
// (xdg-open) with the file as its one argument, never a shell command line, in the environment
// the program was given at its start. Returns at once; `finished` (may be empty) runs on context's
// thread, and not at all once context is gone, with true only when the opener ran and ended with
// status 0. An opener still running when context goes is ended with it.
void openLocalFile(const QString& fileName, QObject* context,
                   std::function<void(bool opened)> finished);
