#pragma once

// A fixed set of threads that run one batch's independent pieces of work at once, the calling
// thread joining in. The data path uses it for the crypto of a batch between the device's
// Prepare and Finish steps, so packets are still finished, and sent, in the order they came.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorlin::wg {

class Workers {
public:
  // threads extra threads; 0 runs everything on the caller.
  explicit Workers(std::size_t threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Calls fn(i) for every i in [0, n) and returns when all calls have returned. One batch at a
  // time: calls from several threads are serialised.
  void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

private:
  void Loop();
  void Drain(std::unique_lock<std::mutex>& lock);

  std::mutex batch_mu_;  // one batch at a time
  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t n_ = 0;
  std::size_t chunk_ = 1;
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  std::size_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zorlin::wg
