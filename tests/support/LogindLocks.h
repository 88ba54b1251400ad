#pragma once

#include <QStringList>

// The program's locks as logind (python3-dbusmock's, on the system bus) lists them, each
// "what|why|mode".
QStringList LogindLocks();
