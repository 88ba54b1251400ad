// The sound server's volume scale against ours, without a server: full is 65536 there and 65535
// here, volumes set by the window stop at full, levels read to be put back keep what is above.

#include "audio/AudioBackend.h"
#include "audio/PulseVolume.h"

#include <QTest>

#include <cstdlib>

using namespace pulse;

// The conversions are called directly with plain numbers and hand-built pa_cvolume values, so the
// tests share no state and can run in any order.
class TestPulseVolume : public QObject {
    Q_OBJECT

private slots:
    void volumeSetByTheWindow_data() {
        QTest::addColumn<std::uint32_t>("value");
        QTest::addColumn<pa_volume_t>("onServer");
        QTest::newRow("zero") << 0U << pa_volume_t{0};
        QTest::newRow("the ring's start") << 500U << pa_volume_t{500};
        // 32768 times 65536/65535 is just over 32768.5, which rounds up to 32769.
        QTest::newRow("half") << 32768U << pa_volume_t{32769};
        QTest::newRow("full") << 65535U << PA_VOLUME_NORM;
        QTest::newRow("carried into the right half") << 70000U << PA_VOLUME_NORM;
    }

    void volumeSetByTheWindow() {
        QFETCH(std::uint32_t, value);
        QFETCH(pa_volume_t, onServer);
        QCOMPARE(toServerVolume(value), onServer);
        // What went in comes back exactly, except what was cut to full: 70000 returns as 65535.
        // The way back has to round, as 500 on the server is 499.99 here and dropping the fraction
        // would give 499.
        QCOMPARE(fromServerVolume(onServer), std::min(value, 65535U));
    }

    void volumeReadIsAtMostFull() {
        QCOMPARE(fromServerVolume(PA_VOLUME_NORM), 65535U);
        QCOMPARE(fromServerVolume(2 * PA_VOLUME_NORM), 65535U);
    }

    void levelsAboveFullStayAbove_data() {
        QTest::addColumn<pa_volume_t>("onServer");
        QTest::newRow("silent") << pa_volume_t{0};
        QTest::newRow("quiet") << pa_volume_t{1500};
        QTest::newRow("full") << PA_VOLUME_NORM;
        QTest::newRow("150%") << pa_volume_t{98304};
        QTest::newRow("the server's loudest UI level") << pa_volume_t{PA_VOLUME_UI_MAX};
    }

    void levelsAboveFullStayAbove() {
        QFETCH(pa_volume_t, onServer);
        const std::uint32_t ours = fromServerLevel(onServer);
        // Full must not tip over: 65536 there is 65535 here, which is not above full, while 98304
        // becomes about 98302, which is.
        QCOMPARE(ours > 65535U, onServer > PA_VOLUME_NORM);
        // Our scale is one part in 65536 coarser: back within one step.
        QVERIFY2(std::abs(long(toServerLevel(ours)) - long(onServer)) <= 1,
                 qPrintable(QString::number(toServerLevel(ours))));
    }

    // Scaled exactly, this input gives 4295032832, which does not fit 32 bits and would wrap round
    // to 65536, an ordinary full volume. The limit therefore has to be applied before narrowing.
    void levelsStopAtTheServersLoudest() { QCOMPARE(toServerLevel(0xFFFFFFFFU), PA_VOLUME_MAX); }

    // The bound a crash record's levels are held to is the server's UI maximum on our scale.
    void highestDesktopLevelIsTheServersUiMaximum() {
        QCOMPARE(HighestDesktopLevel, fromServerLevel(PA_VOLUME_UI_MAX));
    }

    void channelsKeepTheirBalance() {
        pa_cvolume volume{};
        volume.channels = 2;
        volume.values[0] = 30000;
        volume.values[1] = 90000;
        const auto levels = channelLevels(volume);
        QCOMPARE(levels.size(), std::size_t{2});
        QVERIFY(levels[0] < 65535U && levels[1] > 65535U);
        // The channel count matches the number of levels, so each channel gets its own level back,
        // the second one still above full.
        const pa_cvolume back = serverChannels(levels, 2);
        QCOMPARE(back.channels, std::uint8_t{2});
        for (int channel = 0; channel < 2; ++channel)
            QVERIFY(std::abs(long(back.values[channel]) - long(volume.values[channel])) <= 1);
    }

    void otherChannelCountTakesTheLoudest() {
        // Two levels cannot be matched to six channels, so the larger one, 40000, goes to all of
        // them and the order of the levels does not matter.
        const pa_cvolume back = serverChannels({1000, 40000}, 6);
        QCOMPARE(back.channels, std::uint8_t{6});
        for (int channel = 0; channel < 6; ++channel)
            QCOMPARE(back.values[channel], toServerLevel(40000));
    }

    void frontLeftIsFoundByPosition() {
        pa_channel_map map{};
        map.channels = 2;
        map.map[0] = PA_CHANNEL_POSITION_FRONT_RIGHT;
        map.map[1] = PA_CHANNEL_POSITION_FRONT_LEFT;
        pa_cvolume volume{};
        volume.channels = 2;
        volume.values[0] = 100;
        volume.values[1] = 200;
        QCOMPARE(frontLeft(volume, map), pa_volume_t{200});
        // With no front left in the map, the value of channel 0 is taken.
        map.map[1] = PA_CHANNEL_POSITION_MONO;
        QCOMPARE(frontLeft(volume, map), pa_volume_t{100});
    }
};

QTEST_GUILESS_MAIN(TestPulseVolume)
#include "tst_pulse_volume.moc"
