// The general utilities, ping, the working-directory scope and the thread pool for Python
// (`_vemo.vemo_util`, published under VEMO.Util by the facade modules).
#include <pybind11/functional.h>
#include <pybind11/iostream.h>
#include <pybind11/stl.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "VEMO/Util/Path/path.hpp"
#include "VEMO/Util/Ping/ping.hpp"
#include "VEMO/Util/Thread/thread_pool.hpp"
#include "VEMO/Util/util.hpp"
#include "VEMO/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/system/versions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/host_key.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace U = VEMO::Util;
namespace Th = VEMO::Util::Thread;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

PyObject* crypto_error = nullptr;
PyObject* blowfish_error = nullptr;
PyObject* thread_pool_exception = nullptr;

void translate_util_errors(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const VEMO::BlowfishError& e) {
    PyErr_SetString(blowfish_error, e.what());
  } catch (const VEMO::CryptoError& e) {
    PyErr_SetString(crypto_error, e.what());
  } catch (const VEMO::ThreadPoolException& e) {
    PyErr_SetString(thread_pool_exception, e.what());
  }
}

// A pattern argument: text, or a compiled Python pattern (its text; IGNORECASE kept).
std::shared_ptr<const vemocommon::types::Regex> pattern_of(py::handle given) {
  if (given.is_none()) return nullptr;
  if (py::hasattr(given, "pattern") && py::hasattr(given, "flags")) {
    const std::string text = py::str(given.attr("pattern"));
    if (text.empty()) return nullptr;
    const int flags = given.attr("flags").cast<int>();
    const int ignore_case = py::module_::import("re").attr("IGNORECASE").cast<int>();
    return std::make_shared<const vemocommon::types::Regex>(
        text, vemocommon::types::Regex::Options{.ignore_case = (flags & ignore_case) != 0});
  }
  return U::findFilesPattern(py::str(given));
}

// A repository of the caller: its islink, isdir and listdir, called with the GIL held (the walk
// over a repository runs without releasing it).
class PyFileTree : public U::FileTree {
 public:
  explicit PyFileTree(py::handle repo) : repo_(repo) {}
  bool islink(const std::string& p) const override { return repo_.attr("islink")(p).cast<bool>(); }
  bool isdir(const std::string& p) const override { return repo_.attr("isdir")(p).cast<bool>(); }
  std::vector<std::string> listdir(const std::string& p) const override {
    std::vector<std::string> out;
    for (const auto item : repo_.attr("listdir")(p)) out.push_back(py::str(item));
    return out;
  }

 private:
  py::handle repo_;
};

U::FindFilesOptions find_options(const std::string& prefix, py::handle excludeDir,
                                 py::handle excludeFile, py::handle includeDir,
                                 py::handle includeFile, py::handle returnDirs,
                                 py::handle returnLinks, py::handle followLinks) {
  U::FindFilesOptions o;
  o.prefix = prefix;
  o.excludeDir = pattern_of(excludeDir);
  o.excludeFile = pattern_of(excludeFile);
  o.includeDir = pattern_of(includeDir);
  o.includeFile = pattern_of(includeFile);
  o.returnDirs = vemocommon::types::forceBool(from_python(returnDirs));
  o.returnLinks = vemocommon::types::forceBool(from_python(returnLinks));
  o.followLinks = vemocommon::types::forceBool(from_python(followLinks));
  return o;
}

// The walk one path per step. A local walk runs its steps without the GIL; one over a Python
// repository calls it with the GIL held, and the iterator keeps the repository alive.
class FindFilesIterator {
 public:
  FindFilesIterator(const std::string& directory, U::FindFilesOptions options,
                    py::object repository)
      : repository_(std::move(repository)), tree_(repository_) {
    if (!repository_.is_none()) options.repository = &tree_;
    walker_ = std::make_unique<U::FindFilesWalker>(directory, std::move(options));
  }
  ~FindFilesIterator() {
    py::gil_scoped_acquire gil;
    repository_ = py::object();
  }
  std::string next() {
    std::optional<std::string> path;
    if (repository_.is_none()) {
      py::gil_scoped_release unlocked;
      path = walker_->next();
    } else {
      path = walker_->next();
    }
    if (!path) throw py::stop_iteration();
    return *path;
  }

 private:
  py::object repository_;
  PyFileTree tree_;
  std::unique_ptr<U::FindFilesWalker> walker_;
};

std::vector<std::string> py_find_files(const std::string& directory, const std::string& prefix,
                                       py::handle excludeDir, py::handle excludeFile,
                                       py::handle includeDir, py::handle includeFile,
                                       py::handle returnDirs, py::handle returnLinks,
                                       py::handle followLinks, py::handle repository) {
  U::FindFilesOptions o = find_options(prefix, excludeDir, excludeFile, includeDir, includeFile,
                                       returnDirs, returnLinks, followLinks);
  if (!repository.is_none()) {
    PyFileTree tree(repository);
    o.repository = &tree;
    return U::findFiles(directory, o);
  }
  py::gil_scoped_release release;
  return U::findFiles(directory, o);
}

// --- the thread pool ----------------------------------------------------------------------------

// What a job holds of Python: released with the GIL held, whichever thread lets go of it last.
struct PyJobObjects {
  py::object function, args, kwargs, callback;
  ~PyJobObjects() {
    py::gil_scoped_acquire gil;
    function = py::object();
    args = py::object();
    kwargs = py::object();
    callback = py::object();
  }
};

auto& util_face_log() { return vemocommon::logging::get_logger("vemo.general"); }

void py_add_job(Th::ThreadPool& pool, py::object function, py::args args, py::kwargs kwargs) {
  py::object callback = py::none();
  if (kwargs.contains("callback")) {
    callback = kwargs["callback"];
    PyDict_DelItemString(kwargs.ptr(), "callback");
  }
  auto objects = std::make_shared<PyJobObjects>();
  objects->function = std::move(function);
  objects->args = std::move(args);
  objects->kwargs = std::move(kwargs);
  objects->callback = std::move(callback);
  Th::Job job;
  job.name = py::repr(objects->function);
  job.function = [objects](const vemocommon::List&, const vemocommon::Map&) -> Value {
    py::gil_scoped_acquire gil;
    py::object result = py::none(), error = py::none();
    bool success = true;
    try {
      result = objects->function(*py::reinterpret_borrow<py::args>(objects->args),
                                 **py::reinterpret_borrow<py::kwargs>(objects->kwargs));
    } catch (py::error_already_set& e) {
      // A system exit ends the job, not the worker, and is no ordinary error for the callback.
      if (e.matches(PyExc_SystemExit)) {
        util_face_log().error("A pool job asked the interpreter to exit: %s",
                              std::string(e.what()));
        return Value();
      }
      success = false;
      error = e.value();
      util_face_log().debug("Problem running function: '%s'", std::string(py::str(error)));
    }
    if (!objects->callback.is_none()) {
      try {
        objects->callback(success, result, error);
      } catch (py::error_already_set& e) {
        // Logged here, where the Python error can still be read; the worker lives on.
        util_face_log().error("Callback of a pool job failed: %s", std::string(e.what()));
      }
    }
    return Value();
  };
  pool.addJob(std::move(job));
}

// Pools made from Python are deleted without the GIL: their workers may be waiting for it.
std::shared_ptr<Th::ThreadPool> owned_pool(Th::ThreadPool* pool) {
  return std::shared_ptr<Th::ThreadPool>(pool, [](Th::ThreadPool* p) {
    if (PyGILState_Check()) {
      py::gil_scoped_release release;
      delete p;
    } else {
      delete p;
    }
  });
}

// A worker as scripts see it: the thread with its pool. The pool may drop the worker later;
// the worker then lives on for as long as Python holds it.
struct WorkerFace {
  std::shared_ptr<Th::Worker> worker;
  py::object threadPool;
};

// The pool's workerLock as a lock object. Python's lock semantics are kept: only its holder
// releases it, and a release without holding it is a RuntimeError rather than undefined.
class PoolLock {
 public:
  explicit PoolLock(std::shared_ptr<Th::ThreadPool> pool) : pool_(std::move(pool)) {}
  bool acquire(bool blocking, double timeout) {
    std::mutex& lock = pool_->workerLock();
    bool got = false;
    {
      py::gil_scoped_release unlocked;
      if (!blocking) {
        got = lock.try_lock();
      } else if (timeout < 0) {
        lock.lock();
        got = true;
      } else {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(timeout));
        while (!(got = lock.try_lock()) && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (got) holders()[pool_.get()] = std::this_thread::get_id();
    return got;
  }
  void release() {
    auto& owners = holders();
    const auto it = owners.find(pool_.get());
    if (it == owners.end() || it->second != std::this_thread::get_id())
      throw vemocommon::RuntimeError("release unlocked lock");
    owners.erase(it);
    pool_->workerLock().unlock();
  }
  bool locked() {
    std::mutex& lock = pool_->workerLock();
    if (holders().count(pool_.get())) return true;
    if (!lock.try_lock()) return true;
    lock.unlock();
    return false;
  }

 private:
  // Who took which pool's lock through Python; read and changed with the GIL held.
  static std::map<const Th::ThreadPool*, std::thread::id>& holders() {
    static std::map<const Th::ThreadPool*, std::thread::id> owners;
    return owners;
  }
  std::shared_ptr<Th::ThreadPool> pool_;
};

void init_thread(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<Th::ThreadPool, std::shared_ptr<Th::ThreadPool>>(
      m, "ThreadPool",
      "A pool of worker threads that run added jobs, with a usage count for shared use.")
      .def(py::init([](py::handle size, bool autostart) {
             const Value s = from_python(size);
             py::gil_scoped_release r;
             return owned_pool(new Th::ThreadPool(s, autostart));
           }),
           py::arg("size") = 20, py::arg("autostart") = true)
      .def_property_readonly("size", &Th::ThreadPool::size, "The number of workers.")
      .def_property_readonly("started", &Th::ThreadPool::started, "Whether the workers run.")
      .def_property_readonly("usageCount", &Th::ThreadPool::usageCount,
                             "How many users share the pool.")
      .def_property_readonly(
          "worker",
          [](py::object self) {
            const auto workers = self.cast<Th::ThreadPool&>().workers();
            py::list out;
            for (const auto& w : workers) out.append(py::cast(WorkerFace{w, self}));
            return out;
          },
          "The live workers of the pool, in order.")
      .def_property_readonly(
          "jobQueue", [](const Th::ThreadPool& p) { return p.jobQueue(); },
          "The queue of pending jobs the workers share.")
      .def_property_readonly(
          "workerLock", [](const std::shared_ptr<Th::ThreadPool>& p) { return PoolLock(p); },
          "The lock that guards size, started and worker while the pool resizes or stops.")
      .def("increaseUsageCount", &Th::ThreadPool::increaseUsageCount,
           "Counts one more user of the pool.")
      .def("decreaseUsageCount", &Th::ThreadPool::decreaseUsageCount, release,
           "Counts one user less; the last one stops the pool.")
      .def("free", &Th::ThreadPool::free, release, "Counts one user less (as decreaseUsageCount).")
      .def("start", &Th::ThreadPool::start, release, "Starts the workers.")
      .def("stop", &Th::ThreadPool::stop, release, "Stops the workers after their current jobs.")
      .def(
          "adjustSize",
          [](Th::ThreadPool& p, py::handle size) {
            const Value s = from_python(size);
            py::gil_scoped_release r;
            p.adjustSize(s);
          },
          "Grows or shrinks the pool to a number of workers.", py::arg("size"))
      .def("addJob", &py_add_job,
           "Adds a job (function with arguments, and a callback that gets success and result).",
           py::arg("function"));
  py::class_<Th::JobQueue, std::shared_ptr<Th::JobQueue>>(
      m, "JobQueue", "The pool's first-in-first-out queue of pending jobs.")
      .def("qsize", &Th::JobQueue::size, "The number of jobs waiting.")
      .def(
          "empty", [](const Th::JobQueue& q) { return q.size() == 0; }, "Whether none waits.")
      .def_property_readonly("unfinished_tasks", &Th::JobQueue::unfinished,
                             "Jobs queued and not yet done.");
  py::class_<PoolLock>(m, "WorkerLock", "A thread pool's workerLock.")
      .def("acquire", &PoolLock::acquire, py::arg("blocking") = true, py::arg("timeout") = -1.0,
           "Takes the lock; False when it was not free in time.")
      .def(
          "release", [](PoolLock& l) { l.release(); }, "Gives the lock back.")
      .def("locked", &PoolLock::locked, "Whether someone holds the lock.")
      .def("__enter__", [](PoolLock& l) { return l.acquire(true, -1); })
      .def("__exit__", [](PoolLock& l, py::args) { l.release(); });
  py::class_<WorkerFace>(m, "Worker", "A worker thread that takes the jobs of its pool.")
      .def(py::init([](py::object pool, py::handle name) {
             auto& p = pool.cast<Th::ThreadPool&>();
             auto worker = std::make_shared<Th::Worker>(
                 p.jobQueue(), vemocommon::types::forceUnicode(from_python(name)));
             return WorkerFace{std::move(worker), std::move(pool)};
           }),
           py::arg("threadPool"), py::arg("name"), "Starts a worker on the pool's queue at once.")
      .def_property_readonly(
          "threadPool", [](const WorkerFace& w) { return w.threadPool; },
          "The pool the jobs come from.")
      .def_property_readonly(
          "name", [](const WorkerFace& w) { return w.worker->name(); }, "The worker's name.")
      .def_property_readonly(
          "busy", [](const WorkerFace& w) { return w.worker->busy(); }, "True while a job runs.")
      .def_property_readonly(
          "stopped", [](const WorkerFace& w) { return w.worker->stopped(); },
          "Set by stop(); the worker ends at its next turn.")
      .def(
          "stop", [](WorkerFace& w) { w.worker->stop(); },
          "Ends the worker at its next turn: now when idle, after its job otherwise.")
      .def(
          "is_alive", [](const WorkerFace& w) { return w.worker->alive(); },
          "Whether the thread still runs.")
      .def(
          "join",
          [](WorkerFace& w, py::handle timeout) {
            const double seconds = timeout.is_none() ? 1e9 : timeout.cast<double>();
            py::gil_scoped_release unlocked;
            w.worker->join(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(seconds)));
          },
          py::arg("timeout") = py::none(), "Waits for the thread to end, at most `timeout` s.")
      .def("__repr__", [](const WorkerFace& w) { return "<Worker " + w.worker->name() + ">"; });
  m.def(
      "getGlobalThreadPool",
      [](py::args args, py::kwargs kwargs) {
        std::optional<Value> size;
        bool autostart = true;
        // The first call takes the constructor's arguments; later ones only the keyword size.
        if (args.size() > 0) size = from_python(args[0]);
        if (args.size() > 1) autostart = py::bool_(args[1]);
        if (kwargs.contains("size")) size = from_python(kwargs["size"]);
        if (kwargs.contains("autostart")) autostart = py::bool_(kwargs["autostart"]);
        static bool created = false;
        if (created && !kwargs.contains("size")) size.reset();
        Th::ThreadPool* pool;
        {
          py::gil_scoped_release r;
          pool = &Th::getGlobalThreadPool(size, autostart);
        }
        created = true;
        // The process-wide pool lives as long as the process.
        return std::shared_ptr<Th::ThreadPool>(pool, [](Th::ThreadPool*) {});
      },
      "The process's one shared thread pool (made with the arguments on first use).");
  // The interpreter's own pending-exception slot: the thread raises at its next bytecode.
  m.def("_async_raise", [](unsigned long thread_id, py::object kind) {
    return PyThreadState_SetAsyncExc(thread_id, kind.ptr());
  });
}

// --- the rest -----------------------------------------------------------------------------------

class CdScope {
 public:
  explicit CdScope(const std::string& path) : scope_(std::make_unique<U::Path::cd>(path)) {}
  void close() { scope_.reset(); }

 private:
  std::unique_ptr<U::Path::cd> scope_;
};

void init_util(py::module_& m) {
  crypto_error = PyErr_NewExceptionWithDoc(
      "VEMO.Util.CryptoError", "Encryption or decryption failed.", PyExc_ValueError, nullptr);
  blowfish_error = PyErr_NewExceptionWithDoc(
      "VEMO.Util.BlowfishError", "Blowfish encryption or decryption failed (a bad key or text).",
      crypto_error, nullptr);
  thread_pool_exception = PyErr_NewExceptionWithDoc(
      "VEMO.Util.Thread.ThreadPoolException",
      "The thread pool cannot take the job or change as asked.", PyExc_Exception, nullptr);
  m.attr("CryptoError") = py::reinterpret_borrow<py::object>(crypto_error);
  m.attr("BlowfishError") = py::reinterpret_borrow<py::object>(blowfish_error);
  m.attr("ThreadPoolException") = py::reinterpret_borrow<py::object>(thread_pool_exception);
  py::register_exception_translator(&translate_util_errors);

  const auto release = py::call_guard<py::gil_scoped_release>();
  m.attr("BLOWFISH_IV") = py::bytes(std::string(U::BLOWFISH_IV));
  m.attr("RANDOM_DEVICE") = std::string(U::RANDOM_DEVICE);
  m.attr("UNIT_REGEX") = std::string(U::UNIT_REGEX);
  m.def(
      "md5sum", [](const std::string& f) { return U::md5sum(f); }, release, py::arg("filename"),
      "The MD5 digest of a file as hex text.");
  m.def(
      "randomString",
      [](int64_t length, std::optional<std::string> characters) {
        return U::randomString(length, characters ? *characters : U::RANDOM_CHARACTERS);
      },
      py::arg("length"), py::arg("characters"),
      "A random text of that length (from the characters given).");
  m.def("timestamp", &U::timestamp,
        "Now (or the epoch seconds given) as 'YYYY-mm-dd HH:MM:SS' (or the date only).");
  m.def(
      "objectToBeautifiedText",
      [](py::handle plain) { return U::objectToBeautifiedText(from_python(plain)); },
      "A value as indented JSON text.");
  m.def(
      "objectToBash",
      [](py::handle plain) {
        py::dict out;
        for (const auto& [k, v] : U::objectToBash(from_python(plain)))
          out[py::str(std::string(k))] = to_python(v);
        return out;
      },
      "A value as shell variable assignments (quoted), by name.");
  m.def(
      "objectToHtml", [](py::handle plain) { return U::objectToHtml(from_python(plain)); },
      py::arg("obj"), "A value as HTML text.");
  m.def(
      "replaceSpecialHTMLCharacters",
      [](py::handle text) { return U::replaceSpecialHTMLCharacters(from_python(text)); },
      "The text with HTML's special characters as entities.", py::arg("text"));
  m.def(
      "removeUnit", [](py::handle v) { return to_python(U::removeUnit(from_python(v))); },
      py::arg("value"), "A value with a size unit (e.g. '2 GB') as a number of bytes.");
  m.def(
      "blowfishEncrypt",
      [](const std::string& key, py::handle clear) {
        return U::blowfishEncrypt(key, from_python(clear));
      },
      py::arg("key"), py::arg("cleartext"),
      "The hex text of a text encrypted with Blowfish-CBC under a hex key.");
  m.def("blowfishDecrypt", &U::blowfishDecrypt,
        "The text of hex Blowfish-CBC cipher text decrypted under a hex key; BlowfishError when it "
        "cannot.",
        py::arg("key"), py::arg("crypt"));
  m.def("findFiles", &py_find_files, py::arg("directory"), py::arg("prefix") = "",
        py::arg("excludeDir") = py::none(), py::arg("excludeFile") = py::none(),
        py::arg("includeDir") = py::none(), py::arg("includeFile") = py::none(),
        py::arg("returnDirs") = true, py::arg("returnLinks") = true, py::arg("followLinks") = false,
        py::arg("repository") = py::none(),
        "The relative paths below `directory`, patterns searched in each entry's own name.");
  py::class_<FindFilesIterator>(m, "FindFilesIterator",
                                "The paths of findFiles, each found when it is asked for.")
      .def(py::init([](const std::string& directory, const std::string& prefix,
                       py::handle excludeDir, py::handle excludeFile, py::handle includeDir,
                       py::handle includeFile, py::handle returnDirs, py::handle returnLinks,
                       py::handle followLinks, py::handle repository) {
             return std::make_unique<FindFilesIterator>(
                 directory,
                 find_options(prefix, excludeDir, excludeFile, includeDir, includeFile, returnDirs,
                              returnLinks, followLinks),
                 py::reinterpret_borrow<py::object>(repository));
           }),
           py::arg("directory"), py::arg("prefix") = "", py::arg("excludeDir") = py::none(),
           py::arg("excludeFile") = py::none(), py::arg("includeDir") = py::none(),
           py::arg("includeFile") = py::none(), py::arg("returnDirs") = true,
           py::arg("returnLinks") = true, py::arg("followLinks") = false,
           py::arg("repository") = py::none())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FindFilesIterator::next);
  m.def("ipAddressInNetwork", &U::ipAddressInNetwork,
        "Whether an IP address is in a network (CIDR text).", py::arg("ipAddress"),
        py::arg("networkAddress"));
  m.def(
      "getfqdn",
      [](const std::string& name, py::handle /*conf: accepted, not used*/) {
        py::gil_scoped_release unlocked;
        return U::getfqdn(name);
      },
      py::arg("name") = "", py::arg("conf") = py::none(),
      "The fully qualified name of `name`; without one VEMO_HOST_ID, VEMO_HOSTNAME or the host's.");
  m.def(
      "removeDirectory", [](const std::string& d) { U::removeDirectory(d); }, release,
      "Removes a folder with everything in it.");
  m.def(
      "compareVersions",
      [](const std::string& v1, const std::string& condition, const std::string& v2) {
        return vemocommon::system::compare_versions(v1, condition, v2);
      },
      py::arg("v1"), py::arg("condition"), py::arg("v2"),
      "Whether two version texts hold the condition ('<', '<=', '==', '>=', '>').");
  m.def("generateVemoHostKey", &vemocommon::utils::generate_vemo_host_key,
        "A new random host key (32 hex digits).");

  m.def(
      "checksum", [](const py::bytes& data) { return U::Ping::checksum(std::string(data)); },
      py::arg("source_string"), "The Internet checksum of the bytes.");
  m.def(
      "ping", [](const std::string& dest, double timeout) { return U::Ping::ping(dest, timeout); },
      py::arg("dest_addr"), py::arg("timeout") = 2, release,
      "The round trip time of one ICMP echo to a host in seconds, or None when no answer came.");
  // The two halves on a socket of the caller (anything with fileno()).
  m.def(
      "send_one_ping",
      [](py::handle sock, const std::string& dest, int id) {
        const int fd = sock.attr("fileno")().cast<int>();
        py::gil_scoped_release r;
        U::Ping::send_one_ping(fd, dest, static_cast<uint16_t>(id));
      },
      py::arg("my_socket"), py::arg("dest_addr"), py::arg("ID"),
      "Sends one ICMP echo request with that id over a raw socket.");
  m.def(
      "receive_one_ping",
      [](py::handle sock, int id, double timeout) {
        const int fd = sock.attr("fileno")().cast<int>();
        py::gil_scoped_release r;
        return U::Ping::receive_one_ping(fd, static_cast<uint16_t>(id), timeout);
      },
      py::arg("my_socket"), py::arg("ID"), py::arg("timeout"),
      "The round trip time of the echo reply with that id, or None after the timeout.");
  m.def(
      "verbose_ping",
      [](const std::string& dest, double timeout, int count) {
        py::scoped_ostream_redirect to_stdout(std::cout, py::module_::import("sys").attr("stdout"));
        U::Ping::verbose_ping(dest, timeout, count, std::cout);
      },
      py::arg("dest_addr"), py::arg("timeout") = 2, py::arg("count") = 4,
      "Pings a host count times and prints each result.");

  py::class_<CdScope>(m, "CdScope", "A change of the working folder that close() undoes.")
      .def(py::init<const std::string&>())
      .def("close", &CdScope::close, "Goes back to the working folder from before.");

  init_thread(m);
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_util, 63, &init_util);

}  // namespace VEMO::python
