# Ten thousand threads wait at once, each for one message of a single queue; once they are all started
# the main thread sends them their messages and adds up what each thread returns.
import queue
import threading

N = 10000
channel = queue.Queue(N)
results = [0] * N


def take(slot):
    results[slot] = channel.get() * 2


threads = [threading.Thread(target=take, args=(i,)) for i in range(N)]
for thread in threads:
    thread.start()
for i in range(1, N + 1):
    channel.put(i)
for thread in threads:
    thread.join()
print(sum(results))
