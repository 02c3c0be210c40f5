// The baseline of the API benchmarks: a bare grpc++ server of the same
// service "torvan.torvan" on one asynchronous completion queue, polled by one
// thread, doing the work torvan must do and nothing else (no interceptors,
// no engine, no cluster). Events go to the channel's subscribers (one member
// of a group each); SendRequest goes to a responder of the channel and waits
// for its SendResponse. Store events and queue messages are appended to a
// file in its working directory, one write(2) for all that arrived while the
// thread was busy, and answered after that write; queue messages are kept in
// memory until a ReceiveQueueMessages takes them (a peek leaves them), and a
// pull waits, as torvan's does, until it has its MaxNumberOfMessages or its
// WaitTimeSeconds ran out; what a pull took is appended too.
#pragma once

namespace torvan::bench {

// Serves on 127.0.0.1:port until the process ends.
void RunBareServer(int port);

}  // namespace torvan::bench
