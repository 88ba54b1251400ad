/*
 * Follows a sound from its name to the samples a player gets: a name is looked up in a list of
 * folders, the file found is opened as a stream, and a reader running ahead hands out its frames.
 * The expected samples come from reading a file once from start to end, and looped or piecewise
 * reads are compared with that. Reads that hang on purpose show that neither taking, closing nor
 * opening waits for them. The sounds under test must already lie in the Beep folder beside the
 * test program; broken files and folder layouts are built in temporary folders.
 */
#include "StuckRead.h"
#include "audio/SoundFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// Root mean square over the samples of all channels, scaled so that full level is 1.0. A sound
// without samples gives 0/0, which is not a number and fails every "greater than" check made on
// it.
double rms(const Sound& sound) {
    double sum = 0.0;
    for (const std::int16_t sample : sound.samples)
        sum += (sample / 32768.0) * (sample / 32768.0);
    return std::sqrt(sum / static_cast<double>(sound.samples.size()));
}

// Largest jump between neighbouring samples of the first channel.
int largestStep(const Sound& sound) {
    int largest = 0;
    // Samples are interleaved, so the neighbour in the same channel lies one channel count back:
    // in stereo, index 2 is compared with index 0. The channel count must not be zero, or the loop
    // would never advance; a single frame gives 0.
    for (std::size_t i = sound.channels; i < sound.samples.size(); i += sound.channels)
        largest = std::max(largest, std::abs(sound.samples[i] - sound.samples[i - sound.channels]));
    return largest;
}

// Asks libsndfile directly, since a stream hands out 16-bit samples whatever the file stores. The
// info must be zeroed before opening for reading. A file that cannot be opened gives 0, which
// matches no real format, and the null handle is then not passed to sf_close.
int sampleFormat(const QString& path) {
    SF_INFO info{};
    const std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(
        sf_open(QFile::encodeName(path).constData(), SFM_READ, &info), sf_close);
    return file ? info.format : 0;
}

// The whole sound, read through the stream the players use.
std::optional<Sound> readWhole(const QString& path) {
    const auto stream = SoundStream::openFile(path);
    if (!stream)
        return std::nullopt;
    Sound sound;
    sound.channels = stream->channels();
    sound.sampleRate = stream->sampleRate();
    std::vector<std::int16_t> block(4096 * sound.channels);
    // A read returns frames, not samples, and the last one may be short, so only frames times
    // channels are copied from the block. Zero ends the loop; with looping switched on there would
    // be no such end.
    while (const std::size_t frames = stream->read(block.data(), 4096, false))
        sound.samples.insert(sound.samples.end(), block.begin(),
                             block.begin() + static_cast<std::ptrdiff_t>(frames * sound.channels));
    return sound;
}

// The folder is taken from the program's own location, so the tests do not depend on where they
// are started. This needs the application object that the main macro at the end creates.
QString generated(const QString& name) {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Beep/") + name;
}

} // namespace

class TestSoundFiles : public QObject {
    Q_OBJECT

private slots:
    void generatedSound_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("minSeconds");
        QTest::addColumn<double>("maxSeconds");
        QTest::addColumn<bool>("alarm");
        // Alarms are long enough to be repeated and are also checked for a smooth join; the beeps
        // below are brief and skip that check.
        for (const char* name :
             {"Buzz.wav", "Fastidio1.wav", "Fastidio2.wav", "Fastidio3.wav", "Discreet.wav"})
            QTest::newRow(name) << QString::fromLatin1(name) << 1.5 << 8.0 << true;
        for (const char* name : {"beep1.wav", "beep2.wav"})
            QTest::newRow(name) << QString::fromLatin1(name) << 0.01 << 0.15 << false;
    }

    void generatedSound() {
        QFETCH(QString, name);
        QFETCH(double, minSeconds);
        QFETCH(double, maxSeconds);
        QFETCH(bool, alarm);
        const QString path = generated(name);
        // The whole format word is compared, so a WAV with other sample types, or in the
        // extensible variant, fails even though it would decode to the same samples.
        QCOMPARE(sampleFormat(path), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const auto sound = readWhole(path);
        QVERIFY(sound);
        QCOMPARE(sound->sampleRate, 44100U);
        const double seconds = static_cast<double>(sound->frames()) / sound->sampleRate;
        QVERIFY2(seconds >= minSeconds && seconds <= maxSeconds,
                 qPrintable(QString::number(seconds)));
        QVERIFY2(rms(*sound) > 0.01, qPrintable(QString::number(rms(*sound))));
        if (alarm) {
            // Looped, the end joins the start without a jump larger than any inside the sound.
            const int join = std::abs(sound->samples.front() - sound->samples.back());
            QVERIFY(join <= largestStep(*sound));
        }
    }

    // The order of the list is the claim: each sound must have a strictly higher RMS than the one
    // before it. Starting from 0.0 also makes a silent first sound fail.
    void alarmsGrowHarderToSleepThrough() {
        double previous = 0.0;
        for (const char* name :
             {"Discreet.wav", "Fastidio1.wav", "Fastidio2.wav", "Fastidio3.wav"}) {
            const auto sound = readWhole(generated(QString::fromLatin1(name)));
            QVERIFY(sound);
            QVERIFY2(rms(*sound) > previous, name);
            previous = rms(*sound);
        }
    }

    void defaultToneIsShortAndAudible() {
        const Sound tone = defaultTone();
        const double seconds = static_cast<double>(tone.frames()) / tone.sampleRate;
        QVERIFY(seconds > 0.1 && seconds <= 1.0);
        QVERIFY(rms(tone) > 0.1);
        // The tone can be repeated like the alarm files, so its ends have to meet without a jump
        // larger than those inside it.
        QVERIFY(std::abs(tone.samples.front() - tone.samples.back()) <= largestStep(tone));
    }

    void streamLoopsAndEnds() {
        const auto whole = readWhole(generated(QStringLiteral("beep1.wav")));
        QVERIFY(whole);
        const std::size_t frames = whole->frames();
        const auto stream = SoundStream::openFile(generated(QStringLiteral("beep1.wav")));
        QVERIFY(stream);
        // Looped, two and a half times the sound come in one read, starting over seamlessly.
        std::vector<std::int16_t> looped(frames * 5 / 2 * whole->channels);
        QCOMPARE(stream->read(looped.data(), frames * 5 / 2, true), frames * 5 / 2);
        // Every pass must begin again at the first sample. The third is only half there, so its
        // end is cut to the length read: with 101 frames, 252 are read and the passes cover 0 to
        // 101, 101 to 202 and 202 to 252.
        for (const std::size_t start : {std::size_t{0}, frames, 2 * frames})
            QVERIFY(std::equal(
                looped.begin() + std::ptrdiff_t(start * whole->channels),
                looped.begin() +
                    std::ptrdiff_t(std::min(start + frames, frames * 5 / 2) * whole->channels),
                whole->samples.begin()));
        // Not looped, it ends where the sound does: the rest of this pass, then nothing.
        std::vector<std::int16_t> rest(frames * whole->channels);
        // The stream keeps its position when looping is turned off. With 101 frames the looped
        // read stopped 50 frames into the third pass, so 51 are left; writing frames / 2 here
        // would be one short for an odd count.
        QCOMPARE(stream->read(rest.data(), frames, false), frames - frames / 2);
        QCOMPARE(stream->read(rest.data(), frames, false), std::size_t{0});
    }

    // What is read ahead comes out as the sound itself, taken in pieces of any size, looping
    // (round the buffer many times) or once to its end.
    void readAheadGivesTheSound_data() {
        QTest::addColumn<bool>("loop");
        QTest::newRow("once") << false;
        QTest::newRow("looping") << true;
    }

    void readAheadGivesTheSound() {
        QFETCH(bool, loop);
        const QString path = generated(QStringLiteral("Buzz.wav"));
        const auto whole = readWhole(path);
        QVERIFY(whole);
        SoundReadAhead ahead(SoundStream::openFile(path), loop);
        QCOMPARE(ahead.channels(), whole->channels);
        QCOMPARE(ahead.sampleRate(), whole->sampleRate);
        // The looped length stops 1234 frames into a fourth pass, so the wrap to the start is
        // crossed three times and the end falls inside the sound.
        const std::size_t wanted = loop ? 3 * whole->frames() + 1234 : whole->frames();
        std::vector<std::int16_t> heard;
        std::vector<std::int16_t> piece(5000 * whole->channels);
        // No size may exceed the 5000 frames that piece holds. The mixed sizes make the takes
        // begin and end at shifting places in the buffer.
        const std::size_t sizes[] = {1, 333, 4999, 5000};
        for (std::size_t turn = 0; heard.size() < wanted * whole->channels; ++turn) {
            const std::size_t taken = ahead.take(piece.data(), sizes[turn % std::size(sizes)]);
            // Nothing taken has two meanings: the reader is behind, which a short wait cures, or
            // the sound is over, which is an error while frames are still wanted. Without the
            // finished() check a sound that ended early would loop here forever.
            if (taken == 0) {
                QVERIFY2(!ahead.finished(), "ended early");
                QTest::qWait(1);
            }
            heard.insert(heard.end(), piece.begin(),
                         piece.begin() + static_cast<std::ptrdiff_t>(taken * whole->channels));
        }
        // The last piece may reach past the wanted length when looping, so the surplus is dropped
        // before comparing.
        heard.resize(wanted * whole->channels);
        for (std::size_t i = 0; i < heard.size(); ++i)
            if (heard[i] != whole->samples[i % whole->samples.size()])
                QFAIL(qPrintable(QStringLiteral("sample %1 differs").arg(i)));
        // The end may be noticed a little after the last frame is taken, so finished() is given up
        // to a second rather than asked once.
        if (!loop)
            QVERIFY(QTest::qWaitFor([&] { return ahead.finished(); }, 1000));
    }

    // A read that does not end holds up only the reader: what was read before is taken, then
    // nothing, at once; the rest once the read ends.
    void readAheadNeverWaitsForARead() {
        StuckRead stuck;
        SoundReadAhead ahead(1, StuckRead::Rate, stuck.read());
        // Declared after the reader, so it runs before the reader is destroyed: a check that fails
        // and returns early still releases the read first.
        const auto letGo = qScopeGuard([&] { stuck.letGo(); });
        // Only once the read hangs is it settled what lies in the buffer. Taking earlier could
        // find it empty, or find more arriving between the two takes below.
        QVERIFY(QTest::qWaitFor([&] { return stuck.stuck(); }, 2000));
        std::vector<std::int16_t> out(StuckRead::Rate);
        QVERIFY(ahead.take(out.data(), StuckRead::Rate) > 0);
        // The take above asked for a full second and emptied the buffer. An empty buffer gives
        // zero at once, and that is not the end of the sound, as the next check shows.
        QCOMPARE(ahead.take(out.data(), StuckRead::Rate), std::size_t{0});
        QVERIFY(!ahead.finished());
        // Asked before letGo(), because the takes above prove nothing unless the read was still
        // being held while they returned.
        QVERIFY(!stuck.letGoByItself());
        stuck.letGo();
        QVERIFY(QTest::qWaitFor([&] { return ahead.take(out.data(), 1) == 1; }, 2000));
    }

    // Nor does its end: the reader is left to finish the read by itself.
    void readAheadGoesWithoutWaitingForARead() {
        StuckRead stuck;
        auto ahead = std::make_unique<SoundReadAhead>(1, StuckRead::Rate, stuck.read());
        QVERIFY(QTest::qWaitFor([&] { return stuck.stuck(); }, 2000));
        // Destruction has to return while the read still hangs. The reader then outlives this
        // object, so whatever it touches after its read must not belong to the object.
        ahead.reset();
        QVERIFY(!stuck.letGoByItself());
    }

    // Opening a sound (looking it up, opening it, decoding its first frame) is waited for a
    // moment at most: one that stalls is given up, and closed by its own thread later.
    void openingWaitsAMomentAtMost() {
        StuckRead stuck;
        // The read is captured by value, so the opener carries its own copy and does not reach
        // back into this function for it after being given up.
        const auto opener = [read = stuck.read()] {
            std::int16_t sample = 0;
            read(&sample, 1);
            read(&sample, 1); // stalls until let go
            return SoundStream::fromSound(defaultTone());
        };
        QVERIFY(!openWithin(opener, std::chrono::milliseconds(200)));
        // Shows that the empty result came from the stall and not from an opener that failed or
        // never got that far.
        QVERIFY(stuck.stuck());
        QVERIFY(!stuck.letGoByItself());
        stuck.letGo();
        // The same opener succeeds once its reads no longer stall, so an attempt given up earlier
        // does not spoil a later one.
        const auto opened = openWithin(opener, std::chrono::milliseconds(2000));
        QVERIFY(opened);
        QCOMPARE(opened->sampleRate(), defaultTone().sampleRate);
    }

    void unreadableFileIsNoSound_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("not a sound at all\n");
        // A WAV header that promises sound, followed by none.
        const QByteArray header = QByteArray::fromHex("52494646"
                                                      "ffffff7f"
                                                      "57415645" // RIFF, WAVE
                                                      "666d7420"
                                                      "10000000" // fmt, 16 bytes
                                                      "0100"
                                                      "0100"
                                                      "44ac0000"
                                                      "88580100"
                                                      "0200"
                                                      "1000" // PCM, mono, 44100 Hz, 16 bit
                                                      "64617461"
                                                      "00ffff7f"); // data, 2 GB
        // The header alone looks usable, so the refusal has to come from finding no frame behind
        // it, not from the size it states.
        QTest::newRow("header without data") << header;
        // Sound whose header claims a rate of 2147483647 Hz.
        QTest::newRow("absurd rate") << QByteArray::fromHex("52494646"
                                                            "2c000000"
                                                            "57415645" // RIFF, WAVE
                                                            "666d7420"
                                                            "10000000" // fmt, 16 bytes
                                                            "0100"
                                                            "0100"
                                                            "ffffff7f"
                                                            "feffffff"
                                                            "0200"
                                                            "1000" // PCM, mono, 2^31-1 Hz
                                                            "64617461"
                                                            "08000000" // data, 8 bytes
                                                            "0010ff2f0010ff2f");
    }

    // Each kind of bad content is refused when the stream is opened, so a caller learns of it
    // before playing. The same file is then given to the opener with a fallback.
    void unreadableFileIsNoSound() {
        QFETCH(QByteArray, content);
        QTemporaryDir folder;
        QFile file(folder.filePath(QStringLiteral("bad.wav")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closing writes out what is still buffered; without it the file could be opened below
        // while it is still empty.
        file.close();
        QVERIFY(!SoundStream::openFile(file.fileName()));
        QVERIFY(!SoundStream::openFile(folder.path()));
        // A ring with it plays the default tone instead.
        const auto played = openSoundOrDefaultTone(file.fileName());
        QVERIFY(played);
        const Sound tone = defaultTone();
        QCOMPARE(played->sampleRate(), tone.sampleRate);
        std::vector<std::int16_t> heard(tone.samples.size());
        // The fallback has to be the complete tone, sample for sample, and not merely some stream
        // with the same rate.
        QCOMPARE(played->read(heard.data(), tone.frames(), false), tone.frames());
        QCOMPARE(heard, tone.samples);
    }

    void resolveSoundName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected"); // relative to the temporary folder, empty: none
        // x.wav lies in both the second and the third folder, and the earlier one wins. The folder
        // named "first" is never created, so a missing folder must simply be passed over.
        QTest::newRow("first folder holding it") << "Beep\\x.wav"
                                                 << "second/Beep/x.wav";
        QTest::newRow("later folder") << "Beep\\y.wav"
                                      << "third/Beep/y.wav";
        QTest::newRow("forward slash") << "Beep/y.wav"
                                       << "third/Beep/y.wav";
        QTest::newRow("missing") << "Beep\\z.wav"
                                 << "";
        // Beep exists in two of the folders, but as a directory, so existing is not enough: the
        // name has to lead to a file.
        QTest::newRow("folder is no sound") << "Beep"
                                            << "";
        QTest::newRow("blank") << " "
                               << "";
    }

    void resolveSoundName() {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QDir dir(root.path());
        // The files are left empty, since the lookup goes by name and does not need to decode
        // anything.
        for (const char* file : {"second/Beep/x.wav", "third/Beep/x.wav", "third/Beep/y.wav"}) {
            QVERIFY(dir.mkpath(QFileInfo(dir.filePath(QString::fromLatin1(file))).path()));
            QFile sound(dir.filePath(QString::fromLatin1(file)));
            QVERIFY(sound.open(QIODevice::WriteOnly));
        }
        const QStringList folders{dir.filePath("first"), dir.filePath("second"),
                                  dir.filePath("third")};
        // The leading :: is needed because this test has the same name as the function and would
        // hide it. No match is turned into an empty string below, which is how the rows write
        // "none".
        const auto found = ::resolveSoundName(name, folders);
        QCOMPARE(found.value_or(QString()),
                 expected.isEmpty() ? QString() : dir.filePath(expected));

        // An absolute name is taken as it is.
        if (!expected.isEmpty())
            QCOMPARE(::resolveSoundName(dir.filePath(expected), {}), dir.filePath(expected));
    }

    // The rows fix the order of the search. The start folder's Beep comes before one beside the
    // program, but after the shared folder of an installed program, so starting that from
    // elsewhere does not change its sounds.
    void soundFolders_data() {
        QTest::addColumn<QStringList>("folders"); // made under a temporary root
        QTest::addColumn<QString>("program");     // the program's folder
        QTest::addColumn<QString>("found");       // where the Buzz of a start from "home" is
        // Every layout is started from a folder holding a Beep of its own.
        QTest::newRow("build tree") << QStringList{"build/Beep"} << "build"
                                    << "home/Beep/Buzz.wav";
        QTest::newRow("portable copy") << QStringList{"usb/alarm/Beep"} << "usb/alarm"
                                       << "home/Beep/Buzz.wav";
        QTest::newRow("installed")
            << QStringList{"usr/bin", "usr/share/vexmorn-alarm/Beep"} << "usr/bin"
            << "usr/share/vexmorn-alarm/Beep/Buzz.wav";
    }

    void soundFolders() {
        QFETCH(QStringList, folders);
        QFETCH(QString, program);
        QFETCH(QString, found);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QDir dir(root.path());
        // Added to every layout, so there are always two candidates and the result depends on the
        // order alone.
        folders.append(QStringLiteral("home/Beep"));
        for (const QString& folder : folders) {
            QVERIFY(dir.mkpath(folder));
            // Only Beep folders get a sound; usr/bin is just created, so that the program's folder
            // exists.
            if (folder.endsWith(QStringLiteral("Beep"))) {
                QFile sound(dir.filePath(folder + QStringLiteral("/Buzz.wav")));
                QVERIFY(sound.open(QIODevice::WriteOnly));
            }
        }
        const QStringList searched =
            soundFoldersFor(dir.filePath(program), dir.filePath(QStringLiteral("home")));
        // Cleaning the path lets a result that goes through ".." compare equal to the plain one.
        // If nothing is found, the empty string differs from every expected path and the row
        // fails.
        QCOMPARE(
            QDir::cleanPath(
                ::resolveSoundName(QStringLiteral("Beep\\Buzz.wav"), searched).value_or(QString())),
            dir.filePath(found));
    }
};

QTEST_GUILESS_MAIN(TestSoundFiles)
#include "tst_sound_files.moc"
