/*
 * Renders times as text and cuts clock texts back into hour and minute. The locale decides
 * LongTimeText's layout, and TimeSeparator reads the separator out of a sample it renders.
 * ClockText24 and SplitClockText take the separator from their caller.
 */
#include "app/TimeText.h"

#include <array>
#include <ctime>

QString LongTimeText(QTime time) {
    std::tm parts{};
    parts.tm_hour = time.hour();
    parts.tm_min = time.minute();
    parts.tm_sec = time.second();
    std::array<char, 64> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%X", &parts);
    // strftime returns 0 when the text does not fit the 64 bytes; the result is then empty, and
    // TimeSeparator falls back to a colon.
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(length));
}

QChar TimeSeparator() {
    // Render a time whose every field has two digits; the separator follows the hour.
    const QString sample = LongTimeText(QTime(10, 11, 12));
    for (qsizetype i = 0; i < sample.size(); ++i) {
        if (!sample[i].isDigit())
            return sample[i];
    }
    return u':';
}

QString ClockText24(QTime time, QChar separator) {
    return time.toString(QStringLiteral("HH")) + separator + time.toString(QStringLiteral("mm")) +
           separator + time.toString(QStringLiteral("ss"));
}

namespace {
// Characters from a 1-based position, as many as the text holds.
QString CharactersAt(const QString& text, qsizetype position, qsizetype count) {
    return text.mid(position - 1, count);
}

bool CharacterIs(const QString& text, qsizetype position, QChar wanted) {
    // The size test must come first: it keeps the index within the text.
    return text.size() >= position && text[position - 1] == wanted;
}
} // namespace

void SplitClockText(const QString& text, QChar separator, QString& hour, QString& minute) {
    if (CharacterIs(text, 2, separator)) {
        hour = QStringLiteral("0") + CharactersAt(text, 1, 1);
        minute = CharactersAt(text, 3, 2);
    }
    // With ':', "7:05" matched above and gave "07" and "05"; "19:05:03" matches here and gives
    // "19" and "05".
    if (CharacterIs(text, 3, separator)) {
        hour = CharactersAt(text, 1, 2);
        minute = CharactersAt(text, 4, 2);
    }
}
