#pragma once

#include <QStringList>

// The locks the mocked desktop portal (rig/portal_inhibit.py, on the session bus) holds now,
// each as "flags|reason".
QStringList PortalLocks();
