// The alarm time fields: set by mouse presses with click sounds; only digit keys edit them.
#include "app/ErrorReport.h"
#include "app/Unit1.h"
#include "audio/AudioBackend.h"

#include <QKeyEvent>

namespace {
const QString StepDownClick = QStringLiteral("Beep\\beep1.wav");
const QString StepUpClick = QStringLiteral("Beep\\beep2.wav");

// Digits of the main keyboard; a keypad digit counts as any other key.
bool IsMainDigitKey(int key, Qt::KeyboardModifiers modifiers) {
    // Qt gives a keypad digit the same key code as the main one; only the modifier tells them
    // apart.
    return key >= Qt::Key_0 && key <= Qt::Key_9 && !modifiers.testFlag(Qt::KeypadModifier);
}
} // namespace

// One press moves the field by one: down if the right button is among `buttons`, up otherwise.
// `limit` is the first value out of range, `wrapLow` the text shown below zero.
void TForm1::StepField(QLineEdit* field, Qt::MouseButtons buttons, int limit,
                       const QString& wrapLow) {
    if (buttons.testFlag(Qt::RightButton)) {
        audio_.PlaySound(StepDownClick, PlayMode::Synchronous);
        SetFieldText(field, QString::number(StrToInt(field->text()) - 1));
    } else {
        audio_.PlaySound(StepUpClick, PlayMode::Synchronous);
        SetFieldText(field, QString::number(StrToInt(field->text()) + 1));
    }
    // Catches more than the step from 23 to 24: minutes reading 75 become 00 whichever way they
    // are stepped.
    if (StrToInt(field->text()) >= limit)
        SetFieldText(field, QStringLiteral("00"));
    if (StrToInt(field->text()) < 0)
        SetFieldText(field, wrapLow);
    // The number comes back without its leading zero: 08 stepped down is 7, shown as 07.
    if (field->text().size() == 1)
        SetFieldText(field, u'0' + field->text());
    field->selectAll();
}

void TForm1::Edit1MouseDown(Qt::MouseButtons buttons) {
    StepField(Edit1, buttons, 24, QStringLiteral("23"));
}

void TForm1::Edit2MouseDown(Qt::MouseButtons buttons) {
    StepField(Edit2, buttons, 60, QStringLiteral("59"));
}

// A digit unlocks the field; any other key locks it and empties the hour.
void TForm1::Edit1KeyDown(int key, Qt::KeyboardModifiers modifiers) {
    const bool digit = IsMainDigitKey(key, modifiers);
    Edit1->setReadOnly(!digit);
    if (!digit)
        SetFieldText(Edit1, QString());
}

void TForm1::Edit2KeyDown(int key, Qt::KeyboardModifiers modifiers) {
    // Unlike the hour, the minutes keep their text on other keys.
    Edit2->setReadOnly(!IsMainDigitKey(key, modifiers));
}
