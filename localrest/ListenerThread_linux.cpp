/*
 * Sets the calling thread's name, within Linux's limit of 15 characters.
 */
#include "localrest/ListenerThread.h"

#include <pthread.h>

namespace qs::http::server3 {

void nameListenerThread() {
    pthread_setname_np(pthread_self(), "http_listener");
}

} // namespace qs::http::server3
