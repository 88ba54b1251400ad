#pragma once

#include <QString>

// Opens a local file with the program the desktop associates with it, never through a shell
// command line. False when the name is empty, the file is not there, or the desktop has
// nothing to open it with.
bool openLocalFile(const QString& fileName);
