#include "FormFixture.h"

#include <QFile>
#include <QTimer>

TForm1& FormFixture::create(const std::optional<QByteArray>& settings) {
    if (settings) {
        QFile file(settingsPath());
        if (!file.open(QIODevice::WriteOnly) || file.write(*settings) != settings->size())
            qFatal("cannot write the settings file");
    }
    Alarm = AlarmState{};
    form = std::make_unique<TForm1>(audio, clock, settingsPath());
    form->Timer1->stop();
    form->Timer2->stop();
    return *form;
}

void FormFixture::tick() {
    clock.advance(4);
    form->Timer2Timer();
}
