// A flow of the end-to-end suite: its wall time is printed and appended to
// <artefacts>/flow-times.txt ("<flow>\t<seconds>"), so a run leaves the time
// each flow a user meets took.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTextStream>

#include <cstdio>

namespace zukagui::test {

class FlowTimer {
public:
    explicit FlowTimer(QString flow) : m_flow(std::move(flow)) { m_clock.start(); }
    FlowTimer(const FlowTimer&) = delete;
    FlowTimer& operator=(const FlowTimer&) = delete;
    ~FlowTimer()
    {
        const double seconds = m_clock.elapsed() / 1000.0;
        std::printf("e2e flow \"%s\": %.1f s\n", qPrintable(m_flow), seconds);
        QDir().mkpath(QStringLiteral(ZEM_ARTIFACT_DIR));
        QFile file(QStringLiteral(ZEM_ARTIFACT_DIR "/flow-times.txt"));
        if (file.open(QIODevice::Append | QIODevice::Text))
            QTextStream(&file) << m_flow << '\t' << QString::number(seconds, 'f', 1) << '\n';
    }

private:
    QString m_flow;
    QElapsedTimer m_clock;
};

} // namespace zukagui::test
