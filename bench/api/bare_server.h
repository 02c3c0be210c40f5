// The baseline of the API benchmarks: a bare grpc++ server of the same
// service "torvan.torvan" on one asynchronous completion queue, polled by one
// thread, with in-memory pub/sub and request/reply and nothing else (no
// interceptors, no engine, no store). Events go to the channel's
// subscribers (one member of a group each); SendRequest goes to a responder
// of the channel and waits for its SendResponse; queue sends and store
// events are answered at once.
#pragma once

namespace torvan::bench {

// Serves on 127.0.0.1:port until the process ends.
void RunBareServer(int port);

}  // namespace torvan::bench
