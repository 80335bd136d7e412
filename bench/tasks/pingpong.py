# A message goes back and forth 100,000 times between the main thread and one thread, through two
# queues of size 1.
import queue
import threading

requests = queue.Queue(1)
replies = queue.Queue(1)
count = 0


def echo():
    global count
    message = requests.get()
    while message is not None:
        replies.put(message + 1)
        count += 1
        message = requests.get()


thread = threading.Thread(target=echo)
thread.start()
value = 0
for _ in range(100000):
    requests.put(value)
    value = replies.get()
requests.put(None)
thread.join()
print(value, count)
