#include "ModalAnswerer.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

ModalAnswerer::ModalAnswerer() {
    timer_.setInterval(20);
    connect(&timer_, &QTimer::timeout, this, &ModalAnswerer::poll);
    timer_.start();
}

void ModalAnswerer::poll() {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog || dialog == answered_)
        return;
    answered_ = dialog;
    // A dialog kept for the whole run may be shown again: answer it anew once it has closed.
    if (auto* closing = qobject_cast<QDialog*>(dialog))
        connect(
            closing, &QDialog::finished, this, [this] { answered_ = nullptr; },
            Qt::SingleShotConnection);
    titles.append(dialog->windowTitle());
    if (const auto* box = qobject_cast<QMessageBox*>(dialog))
        texts.append(box->text());
    else if (const auto* input = qobject_cast<QInputDialog*>(dialog))
        texts.append(input->labelText());
    else
        texts.append(QString());
    if (answers_.empty()) {
        // Not expected: close it so the test fails on what it recorded instead of hanging.
        unexpected = true;
        if (auto* box = qobject_cast<QDialog*>(dialog))
            box->reject();
        return;
    }
    const Answer answer = std::move(answers_.front());
    answers_.pop_front();
    answer(dialog);
}

ModalAnswerer::Answer ModalAnswerer::acceptMessage() {
    return [](QWidget* dialog) { qobject_cast<QDialog*>(dialog)->accept(); };
}

ModalAnswerer::Answer ModalAnswerer::typeAndAccept(const QString& text) {
    return [text](QWidget* dialog) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        input->setTextValue(text);
        input->accept();
    };
}

ModalAnswerer::Answer ModalAnswerer::cancel() {
    return [](QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); };
}

ModalAnswerer::Answer ModalAnswerer::chooseFile(const QString& path) {
    return [path](QWidget* dialog) {
        auto* chooser = qobject_cast<QFileDialog*>(dialog);
        // Typed into the name field, as a user would: selectFile() leaves a focused field as it is.
        auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        name->setText(path);
        static_cast<QDialog*>(chooser)->accept(); // the file dialog hides accept()
    };
}
