// Choosing the alarm sound, and hearing it once with "T".
#include "app/Unit1.h"
#include "audio/AudioBackend.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>

void TForm1::ComboBox1Change() {
    if (!CustomEntrySelected())
        return;
    QFileDialog* dialog = FileDialog();
    if (!customFileName_.isEmpty())
        dialog->selectFile(customFileName_);
    const int answer = dialog->exec();
    // A name typed and taken with Return may leave the completion list up, a window of its
    // own that would take the keys and clicks meant for Snooze.
    for (const QCompleter* completer : dialog->findChildren<QCompleter*>())
        if (completer->popup()->isVisible())
            completer->popup()->hide();
    if (answer == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        customFileName_ = dialog->selectedFiles().constFirst();
    else
        ComboBox1->setCurrentIndex(0);
}

void TForm1::Button2Click() {
    // Every channel and the mute state, so that the test leaves the output as it found it.
    const VolumeLevels saved = audio_.ReadVolumeLevels();
    SetVolume(static_cast<std::uint32_t>(TrackBar1->value()));
    Button2->setEnabled(false);
    if (CustomEntrySelected())
        audio_.OpenWithShell(customFileName_, this, {});
    else
        audio_.PlaySound(SelectedSoundName(), PlayMode::Synchronous);
    Button2->setEnabled(true);
    audio_.RestoreVolumeLevels(saved);
    KeepVolumeRecord();
}
