#pragma once

namespace orvane::sys {

// How the process ends, so that a restarted service can bind its port at
// once.
//
// It ends on a fatal error (status 2) or by the hangup, interrupt and
// termination signals, as their default actions end it. A thread held in
// a blocking call (statfs on a network mount that does not answer) cannot
// be stopped: the kernel keeps the ending process, a zombie, until that call
// returns, and with it every descriptor the process holds. The listening
// socket among them would keep a restarted service from binding ("bind:
// address already in use") for as long as the mount hangs: SO_REUSEADDR
// allows a bind beside connections that linger, never beside a socket that
// listens. So both ends let go of the listening socket first: the fatal
// path closes it before it writes its lines, and a handler of each of the
// three signals shuts it down (it listens no more, and a new socket with
// SO_REUSEADDR may bind its port) and then lets the signal take its default
// action (the handler resets itself on entry and raises the signal again),
// so the exit status that a supervisor sees is the signal's. Connections
// already accepted stay with the zombie; they do not keep a new process from
// binding.
//
// The handler runs on the main thread. prepareEnding() blocks the three
// signals before any other thread exists, so every thread started later
// inherits them blocked, and closeAtEnd() lets the main thread take them
// again when it has nothing left to do but stand by. A signal sent to the
// process goes to a thread that does not block it; it could otherwise go to
// a thread held in the kernel, which would run the handler only when its
// call returns. The main thread stands by as the loop's reserve
// (net/event_loop.h): only under a pids limit that leaves no thread to
// relieve a stuck loop with does it run the loop, and a signal that comes
// while it is itself held in a call then waits for that call.
//
// A signal that the process was started with ignored (nohup's SIGHUP)
// stays ignored, and one it was started with blocked stays blocked, as
// without a handler. The first process of a PID namespace gets no handler
// either: the kernel gives it no default actions, so the signal raised
// again would not end it, and it would go on running without its socket.
//
// SIGKILL cannot be caught: nothing closes the socket then, and the port
// stays taken until the held call returns and the zombie is reaped.
// SO_REUSEPORT would let a new process bind beside the zombie's socket, but
// the kernel would then share new connections between the two, and those it
// gave the zombie would wait, never accepted, until the call returned; so it
// is not set.

// Installs the handlers and blocks the three signals. Call first in main,
// before anything starts a thread.
void prepareEnding();

// From now on ending lets go of `fd` (the listening socket) first. The
// calling thread, the one that called prepareEnding(), takes the signals
// again.
void closeAtEnd(int fd);

// The fatal path: closes the descriptor given to closeAtEnd() now.
void closeAtEndNow();

// True once a signal's handler has begun: the socket it shuts down makes
// the loop's accept fail, and the fatal path, which may run on another
// thread meanwhile, then leaves the end to the signal, so that the exit
// status stays the signal's.
bool endingBySignal();

}  // namespace orvane::sys
