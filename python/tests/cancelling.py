"""Cancelling a request from another thread at a chosen progress call."""

import threading

import fcengine


def cancel_inside(engine, run, at):
    """Runs run(progress) on a worker thread; its progress holds the worker at
    the first call for which at(*args) is true until this thread has called
    engine.cancel(). Returns (what cancel() returned, the worker's outcome:
    "finished" or the CancelledError's message)."""
    inside, cancelled = threading.Event(), threading.Event()
    outcome = []

    def progress(*args):
        if not inside.is_set() and at(*args):
            inside.set()
            cancelled.wait(10)

    def work():
        try:
            run(progress)
            outcome.append("finished")
        except fcengine.CancelledError as e:
            outcome.append(str(e))

    worker = threading.Thread(target=work)
    worker.start()
    assert inside.wait(10)
    running = engine.cancel()
    cancelled.set()
    worker.join()
    return running, outcome[0]
