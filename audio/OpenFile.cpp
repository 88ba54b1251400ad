#include "audio/OpenFile.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

bool openLocalFile(const QString& fileName) {
    // The desktop's opener may well accept a file that is gone and then fail out of sight.
    if (fileName.isEmpty() || !QFileInfo::exists(fileName))
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(fileName));
}
