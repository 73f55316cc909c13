#pragma once

#include <QCoreApplication>
#include <QEvent>

namespace quillbridge {

// Delivers what Qt has queued, deferred deletions included, a few rounds deep.
inline void processQtEvents() {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

}  // namespace quillbridge
