#pragma once

#include <QString>

// A listening unix socket at `path`, which accepts nothing itself: for a compositor the test
// plays, or for one that never answers. Ends the test where the socket cannot be made.
int ListeningSocket(const QString& path);
