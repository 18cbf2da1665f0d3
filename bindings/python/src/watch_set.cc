#include "watch_set.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "asyncio_calls.h"
#include "runtime/runtime.h"

namespace sorvane::py {

PyMethodDef WatchSet::kOnReadable = {"_on_sockets", WatchSet::on_readable, METH_NOARGS, nullptr};

WatchSet::WatchSet(int epfd, std::shared_ptr<runtime::DescriptorBudget> budget)
    : epfd_(epfd), budget_(std::move(budget)), generation_(runtime::fork_generation()) {}

std::shared_ptr<WatchSet> WatchSet::make(PyObject* loop) {
  const std::shared_ptr<runtime::DescriptorBudget>& budget = runtime::DescriptorBudget::process();
  // Only while connections have room to spare: without a set, runs go on on the runtime's loops.
  if (!budget->try_take_spare()) return nullptr;
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    budget->give_back();
    return nullptr;
  }
  std::shared_ptr<WatchSet> set(new WatchSet(epfd, budget));
  PyObject* reader = function_holding(&kOnReadable, kCapsule, set);
  const bool added = reader && add_loop_reader(loop, epfd, reader);
  Py_XDECREF(reader);  // the loop holds it, and through it the set
  if (!added) {
    PyErr_Clear();  // a closed loop, or one that watches no descriptor
    return nullptr;
  }
  return set;
}

WatchSet::~WatchSet() {
  // The loop has let go of the reader, so it watches the number no more. The watchers go last:
  // runs still waiting hand their work over to the runtime's loops as they go.
  std::vector<Entry> entries = std::move(entries_);
  ::close(epfd_);
  if (generation_ == runtime::fork_generation()) budget_->give_back();
}

WatchSet::Entry* WatchSet::find(int fd) {
  for (Entry& e : entries_)
    if (e.fd == fd) return &e;
  return nullptr;
}

bool WatchSet::update(Entry& entry, bool known) {
  epoll_event ev{};
  ev.events = (entry.reader.watcher ? EPOLLIN : 0u) | (entry.writer.watcher ? EPOLLOUT : 0u);
  ev.data.fd = entry.fd;
  const int fd = entry.fd;
  bool ok = true;
  if (ev.events == 0) {
    if (known) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);  // a socket closed meanwhile has left already
  } else if (::epoll_ctl(epfd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    // The kernel may know the number otherwise than the set does: its socket closed (and left the
    // set) and the number taken again, or a socket left over under it.
    const int retry = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
    ok = retry >= 0 && ::epoll_ctl(epfd_, retry, fd, &ev) == 0;
  }
  if (ev.events == 0 || !ok) {
    if (!ok && known) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    std::erase_if(entries_, [fd](const Entry& e) { return e.fd == fd; });  // invalidates `entry`
  }
  return ok;
}

bool WatchSet::add(int fd, short event, std::shared_ptr<Watcher> watcher) {
  Entry* entry = find(fd);
  const bool known = entry != nullptr;
  if (!entry) entry = &entries_.emplace_back(Entry{fd, {}, {}});
  Slot& slot = event == POLLIN ? entry->reader : entry->writer;
  slot = Slot{std::move(watcher), ++serial_};
  return update(*entry, known);
}

void WatchSet::remove(int fd, short event) {
  Entry* entry = find(fd);
  if (!entry) return;
  Slot& slot = event == POLLIN ? entry->reader : entry->writer;
  std::shared_ptr<Watcher> gone = std::move(slot.watcher);  // let go of after the set is consistent
  slot = Slot{};
  update(*entry, true);
}

void WatchSet::dispatch() {
  constexpr int kMaxEvents = 32;  // more ready at once are found on the loop's next pass
  std::array<epoll_event, kMaxEvents> events;
  const int n = ::epoll_wait(epfd_, events.data(), kMaxEvents, 0);
  if (n <= 0) return;
  // Which watches were due, by the adding that put them there: one removed or replaced by a
  // watcher called before it is passed over, as the loop passes over a cancelled callback.
  struct Due {
    int fd;
    std::uint64_t reader;
    std::uint64_t writer;
  };
  std::array<Due, kMaxEvents> due;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const Entry* e = find(events[i].data.fd);
    if (!e) continue;
    const std::uint32_t ready = events[i].events;
    // As the loop's own selector reads them: all but "writable" wakes the reader, all but
    // "readable" the writer (an error or a hang-up wakes both).
    due[count++] = Due{e->fd, (ready & ~EPOLLOUT) && e->reader.watcher ? e->reader.serial : 0,
                       (ready & ~EPOLLIN) && e->writer.watcher ? e->writer.serial : 0};
  }
  for (int i = 0; i < count; ++i) {
    for (short event : {static_cast<short>(POLLIN), static_cast<short>(POLLOUT)}) {
      const std::uint64_t serial = event == POLLIN ? due[i].reader : due[i].writer;
      if (serial == 0) continue;
      Entry* e = find(due[i].fd);
      Slot* slot = e ? (event == POLLIN ? &e->reader : &e->writer) : nullptr;
      if (!slot || slot->serial != serial) continue;
      std::shared_ptr<Watcher> watcher = slot->watcher;  // the call may remove the watch
      watcher->on_ready(due[i].fd, event);
    }
  }
}

PyObject* WatchSet::on_readable(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::shared_ptr<WatchSet> set = held_by<WatchSet>(self, kCapsule, "the reader holds its set");
    // A loop of the parent run again in a forked child still has the parent's reader: the sockets
    // behind it are the parent's, and so is their work.
    if (set->generation_ == runtime::fork_generation()) set->dispatch();
    Py_RETURN_NONE;
  });
}

}  // namespace sorvane::py
