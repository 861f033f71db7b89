// Widget tests of modal dialogs: a step run on the dialog once the caller's exec shows it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <functional>

namespace noteweald::testing {

inline void WhenModal(std::function<void(QWidget&)> step) {
    QTimer::singleShot(0, [step] {
        QWidget* w = QApplication::activeModalWidget();
        ASSERT_NE(w, nullptr);
        step(*w);
    });
}

}  // namespace noteweald::testing
