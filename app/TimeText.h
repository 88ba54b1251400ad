#pragma once

#include <QChar>
#include <QString>
#include <QTime>

// The user's long time text: the LC_TIME locale's time format, as strftime("%X") renders it.
QString LongTimeText(QTime time);

// The separator that the user's long time format puts between hour and minute.
QChar TimeSeparator();

// The same time as a 24-hour text with the given separator ("19:05:03"), which the alarm
// compares with: a 12-hour long time format would otherwise ring at both 7 o'clocks.
QString ClockText24(QTime time, QChar separator);

// Takes the hour and minute texts out of a clock text. Positions count from 1; the two tests
// are made in this order, each on its own, and a test that does not match assigns nothing:
//  - character 2 is the separator: hour = "0" + character 1, minute = characters 3 and 4;
//  - character 3 is the separator: hour = characters 1 and 2, minute = characters 4 and 5.
void SplitClockText(const QString& text, QChar separator, QString& hour, QString& minute);
