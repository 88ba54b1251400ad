#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>

class QWidget;

// Answers the real modal dialogs that the code under test opens. It watches for the active
// modal widget from a timer (which keeps firing inside the dialog's own event loop), records
// its title and text, and hands it to the next queued answer; a dialog nobody expected is
// recorded and cancelled.
class ModalAnswerer : public QObject {
public:
    using Answer = std::function<void(QWidget*)>;

    ModalAnswerer();

    void expect(Answer answer) { answers_.push_back(std::move(answer)); }
    bool allAnswered() const { return answers_.empty(); }

    // Ready-made answers.
    static Answer acceptMessage();
    static Answer typeAndAccept(const QString& text);
    static Answer cancel();
    static Answer chooseFile(const QString& path);

    QStringList titles;
    QStringList texts;
    bool unexpected = false;

private:
    void poll();

    QTimer timer_;
    QPointer<QWidget> answered_;
    std::deque<Answer> answers_;
};
