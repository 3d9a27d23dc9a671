#include "http_policy.h"

#include <algorithm>

namespace quorvel::trainer {

namespace {

// Below the minimum pace an upload or a reader is idle; within its first moments it is left to
// get going.
constexpr auto kPaceAllowance = std::chrono::seconds(1);

// Past this many, the turns of addresses with nothing queued are forgotten.
constexpr size_t kTurnsKept = 1024;

}  // namespace

unsigned ConnectionPolicy::share() const { return std::max(1u, limits_.connections_per_address); }
unsigned ConnectionPolicy::total_cap() const { return std::max(1u, limits_.max_connections); }
uint64_t ConnectionPolicy::part() const {
    return std::max<uint64_t>(1, std::min(limits_.answer_bytes_per_address, limits_.max_held_answer_bytes));
}

// Whether `bytes` in `elapsed` average the minimum pace, the first `allowance` not counted.
bool ConnectionPolicy::on_pace(uint64_t bytes, Clock::duration elapsed, Clock::duration allowance) const {
    const double seconds = std::chrono::duration<double>(elapsed - allowance).count();
    return seconds <= 0 || static_cast<double>(bytes) >= seconds * static_cast<double>(limits_.min_bytes_per_second);
}

// Work in progress, never cut to make room: a request being handled, an upload that has begun
// and keeps the minimum pace, a reader whose client does the same and has not stopped. A head
// still coming, a body not begun and a stopped or slower reader are idle.
bool ConnectionPolicy::keeps_pace(const Connection& c, Clock::time_point now) const {
    switch (c.phase) {
        case Phase::Head:
            return false;
        case Phase::Body:
            return c.body_bytes > 0 && on_pace(c.body_bytes, now - c.since, kPaceAllowance);
        case Phase::Handling:
            return true;
        case Phase::Answer:
            // An answer of one block is in the socket already, on its way out.
            return !c.answering || (now - c.last_progress < limits_.reader_stall &&
                                    on_pace(c.delivered, now - c.answer_started, kPaceAllowance));
    }
    return false;
}

bool ConnectionPolicy::keeps_pace(uint64_t id, Clock::time_point now) const {
    const auto it = connections_.find(id);
    return it != connections_.end() && keeps_pace(it->second, now);
}

size_t ConnectionPolicy::working(Clock::time_point now) const {
    size_t n = 0;
    for (const auto& [id, c] : connections_) n += !c.refused && keeps_pace(c, now);
    return n;
}

// Whether a connection has held its slot past what its phase allows. Silent answers are left to
// libmicrohttpd's idle limit and to the watch on stopped readers.
bool ConnectionPolicy::stalled(const Connection& c, Clock::time_point now) const {
    if (c.phase == Phase::Head) return now - c.accepted > limits_.head_deadline;
    return c.phase == Phase::Body && !on_pace(c.body_bytes, now - c.since, limits_.body_grace);
}

// Every connection counts against the total and its address's share; over either, only an idle
// one may be pushed out: the oldest of the newcomer's own address when over its share, else the
// oldest of the addresses holding at least half as many idle ones as the address holding the
// most. So a crowd of addresses that each hold many, reconnecting faster than a client sends its
// head, pushes out its own, not the client's; where every address holds one or two, the oldest
// goes. And the more of the total is busy with work, the less an address already working on many
// requests may add: with `cap` the total and `share` the share, an address with n requests in
// progress may add one while fewer than cap - n * cap / (2 * share) are in progress in all. A
// newcomer that does not fit is refused; past as many refusals again in flight, it is dropped.
ConnectionPolicy::Admission ConnectionPolicy::admit(uint64_t id, in_addr_t address, Clock::time_point now,
                                                    std::vector<uint64_t>& cut) {
    struct Tally {
        unsigned open = 0, working = 0, refusing = 0, idle_count = 0;
        std::optional<uint64_t> idle;  // the oldest idle one
        Clock::time_point idle_since;
        // What the address's own newcomer pushes out: the oldest idle one whose head was read
        // (a body not begun, a stopped reader), else the oldest head still coming. A request
        // whose head the loop has not read yet (on a busy machine it reads late) is not cut for
        // a crowd of its own address that sent theirs and then nothing.
        std::optional<uint64_t> settled;
        Clock::time_point settled_since;
        bool settled_headless = false;
    };
    std::map<in_addr_t, Tally> by_address;
    unsigned total = 0, working = 0, refusing = 0;
    for (const auto& [cid, c] : connections_) {
        Tally& t = by_address[c.address];
        if (c.refused) {
            ++t.refusing;
            ++refusing;
            continue;
        }
        ++t.open;
        ++total;
        if (keeps_pace(c, now)) {
            ++t.working;
            ++working;
        } else {
            ++t.idle_count;
            if (!t.idle || c.accepted < t.idle_since) {
                t.idle = cid;
                t.idle_since = c.accepted;
            }
            const bool headless = c.phase == Phase::Head;
            if (!t.settled || (t.settled_headless && !headless) ||
                (t.settled_headless == headless && c.accepted < t.settled_since)) {
                t.settled = cid;
                t.settled_since = c.accepted;
                t.settled_headless = headless;
            }
        }
    }
    const auto push_out = [&](uint64_t victim) {
        forget(victim);
        cut.push_back(victim);
    };
    const auto enter_as = [&](Admission a) {
        if (a != Admission::Drop) {
            Connection& c = connections_[id];
            c.address = address;
            c.accepted = c.since = now;
            c.refused = a == Admission::Refuse;
        }
        return a;
    };
    Tally& own = by_address[address];
    const auto refuse = [&] {
        return enter_as(refusing < total_cap() && own.refusing < share() ? Admission::Refuse : Admission::Drop);
    };
    if (own.open >= share()) {
        if (!own.settled) return refuse();
        push_out(*own.settled);
        own.idle.reset();  // no second cut for this address below
        --own.open;
        --total;
    }
    const uint64_t crowd_limit = total_cap() - uint64_t{own.working} * total_cap() / (2 * uint64_t{share()});
    if (working >= crowd_limit) return refuse();
    if (total < total_cap()) return enter_as(Admission::Admit);
    unsigned most_idle = 0;
    for (const auto& [a, t] : by_address)
        if (t.idle) most_idle = std::max(most_idle, t.idle_count);
    const Tally* victim = nullptr;
    for (const auto& [a, t] : by_address)
        if (t.idle && 2 * t.idle_count >= most_idle && (victim == nullptr || t.idle_since < victim->idle_since))
            victim = &t;
    if (victim == nullptr) return refuse();
    push_out(*victim->idle);
    return enter_as(Admission::Admit);
}

void ConnectionPolicy::enter(uint64_t id, Phase phase, Clock::time_point now) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    it->second.phase = phase;
    it->second.since = now;
    it->second.body_bytes = 0;
}

void ConnectionPolicy::body_arrived(uint64_t id, uint64_t bytes) {
    if (const auto it = connections_.find(id); it != connections_.end()) it->second.body_bytes += bytes;
}

void ConnectionPolicy::forget(uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    release_body(id);
    unpark(id);
    Connection& c = it->second;
    if (c.answering) drop_answer(c.address, c.answer_size - c.pulled);
    drop_answer(c.address, c.pending);
    connections_.erase(it);
}

bool ConnectionPolicy::body_fits(in_addr_t address, uint64_t bytes) const {
    const auto own = body_by_address_.find(address);
    const uint64_t held = own == body_by_address_.end() ? 0 : own->second;
    return body_bytes_ + bytes <= limits_.max_body_bytes && held + bytes <= limits_.body_bytes_per_address;
}

bool ConnectionPolicy::reserve_body(uint64_t id, uint64_t bytes, Clock::time_point now, std::vector<uint64_t>& cut) {
    const auto self = connections_.find(id);
    if (self == connections_.end()) return false;
    Connection& own_connection = self->second;
    const in_addr_t address = own_connection.address;
    // A statement's body is never refused for others' uploads: it is counted apart.
    if (own_connection.body_reserved + bytes <= kSmallBody) {
        own_connection.body_reserved += bytes;
        own_connection.small_body = true;
        small_body_bytes_ += bytes;
        return true;
    }
    // Past that size, the whole body counts against the budget.
    if (own_connection.small_body) {
        bytes += own_connection.body_reserved;
        small_body_bytes_ -= own_connection.body_reserved;
        own_connection.body_reserved = 0;
        own_connection.small_body = false;
    }
    while (!body_fits(address, bytes)) {
        const auto own = body_by_address_.find(address);
        const bool own_part_spent = (own == body_by_address_.end() ? 0 : own->second) + bytes > limits_.body_bytes_per_address;
        std::optional<uint64_t> victim;
        uint64_t victim_holds = 0;
        Clock::time_point victim_since;
        for (const auto& [cid, c] : connections_) {
            if (cid == id || c.phase != Phase::Body || c.body_reserved == 0 || c.small_body || keeps_pace(c, now) ||
                (own_part_spent && c.address != address))
                continue;
            const auto held = body_by_address_.find(c.address);
            const uint64_t holds = held == body_by_address_.end() ? 0 : held->second;
            if (!victim || holds > victim_holds || (holds == victim_holds && c.accepted < victim_since)) {
                victim = cid;
                victim_holds = holds;
                victim_since = c.accepted;
            }
        }
        if (!victim) return false;
        forget(*victim);
        cut.push_back(*victim);
    }
    connections_[id].body_reserved += bytes;
    body_bytes_ += bytes;
    body_by_address_[address] += bytes;
    peak_body_bytes_ = std::max(peak_body_bytes_, body_bytes_);
    return true;
}

void ConnectionPolicy::release_body(uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end() || it->second.body_reserved == 0) return;
    Connection& c = it->second;
    if (c.small_body) {
        small_body_bytes_ -= c.body_reserved;
        c.body_reserved = 0;
        c.small_body = false;
        return;
    }
    const auto own = body_by_address_.find(c.address);
    if (own != body_by_address_.end() && (own->second -= c.body_reserved) == 0) body_by_address_.erase(own);
    body_bytes_ -= c.body_reserved;
    c.body_reserved = 0;
}

void ConnectionPolicy::add_answer(in_addr_t address, uint64_t bytes) {
    answer_bytes_ += bytes;
    answer_by_address_[address] += bytes;
}

void ConnectionPolicy::drop_answer(in_addr_t address, uint64_t bytes) {
    if (bytes == 0) return;
    answer_bytes_ -= bytes;
    const auto it = answer_by_address_.find(address);
    if (it != answer_by_address_.end() && (it->second -= bytes) == 0) answer_by_address_.erase(it);
}

void ConnectionPolicy::answer_started(uint64_t id, uint64_t size, Clock::time_point now) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = it->second;
    if (c.answering) drop_answer(c.address, c.answer_size - c.pulled);
    drop_answer(c.address, c.pending);
    c.pending = 0;
    c.answering = true;
    c.answer_size = size;
    c.pulled = c.unsent = c.delivered = 0;
    c.answer_started = c.last_progress = now;
    add_answer(c.address, size);
}

// What the client has taken: what was moved into the socket, less what the socket still holds.
// Taking anything is progress, however long the server went without refilling the socket.
void ConnectionPolicy::take_delivered(Connection& c, Clock::time_point now) {
    const uint64_t delivered = c.pulled > c.unsent ? c.pulled - c.unsent : 0;
    if (delivered > c.delivered) {
        c.delivered = delivered;
        c.last_progress = now;
    }
}

void ConnectionPolicy::answer_pulled(uint64_t id, uint64_t bytes, Clock::time_point now) {
    const auto it = connections_.find(id);
    if (it == connections_.end() || !it->second.answering) return;
    Connection& c = it->second;
    bytes = std::min(bytes, c.answer_size - c.pulled);
    c.pulled += bytes;
    // Until the next look at the socket, the bytes just moved count as unsent.
    c.unsent += bytes;
    drop_answer(c.address, bytes);
    take_delivered(c, now);
}

void ConnectionPolicy::answer_unsent(uint64_t id, uint64_t unsent, Clock::time_point now) {
    const auto it = connections_.find(id);
    if (it == connections_.end() || !it->second.answering) return;
    it->second.unsent = unsent;
    take_delivered(it->second, now);
}

// A long answer waits while its address is past its part or all are past the bound.
bool ConnectionPolicy::must_park(in_addr_t address) const { return over_part(address) || all_past_bound(); }

Delivery ConnectionPolicy::deliver(uint64_t id, uint64_t size, bool repeatable) {
    const auto it = connections_.find(id);
    if (it == connections_.end() || size <= kAnswerPiece) return Delivery::Send;
    Connection& c = it->second;
    if (must_park(c.address)) {
        if (parked_addresses_.count(c.address) == 0 && parked_bytes_ + size <= limits_.max_parked_answer_bytes) {
            c.parked = size;
            c.parked_order = ++parked_turns_;
            parked_bytes_ += size;
            parked_addresses_.insert(c.address);
            return Delivery::Park;
        }
        // Refused, its client asks again later; an answer whose asking changed something (rows
        // returned by a write) cannot be asked for again, so it goes.
        if (repeatable) return Delivery::Busy;
    }
    c.pending = size;
    add_answer(c.address, size);
    return Delivery::Send;
}

std::vector<uint64_t> ConnectionPolicy::release_parked() {
    std::vector<std::pair<uint64_t, uint64_t>> parked;  // turn, id
    for (const auto& [id, c] : connections_)
        if (c.parked > 0) parked.emplace_back(c.parked_order, id);
    std::sort(parked.begin(), parked.end());
    std::vector<uint64_t> going;
    for (const auto& [turn, id] : parked) {
        Connection& c = connections_[id];
        if (must_park(c.address)) continue;
        const uint64_t size = c.parked;
        unpark(id);
        // Counted from now, so that the next one here sees it.
        c.pending = size;
        add_answer(c.address, size);
        going.push_back(id);
    }
    return going;
}

void ConnectionPolicy::unpark(uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end() || it->second.parked == 0) return;
    Connection& c = it->second;
    parked_bytes_ -= c.parked;
    parked_addresses_.erase(c.address);
    c.parked = 0;
}

bool ConnectionPolicy::over_part(in_addr_t address) const {
    const auto it = answer_by_address_.find(address);
    return it != answer_by_address_.end() && it->second > part();
}

// The addresses' holdings, each counted up to its part, have reached the bound.
bool ConnectionPolicy::all_past_bound() const {
    uint64_t counted = 0;
    for (const auto& [address, held] : answer_by_address_) counted += std::min(held, part());
    return counted >= limits_.max_held_answer_bytes;
}

ConnectionPolicy::AnswerGate ConnectionPolicy::answer_gate() const {
    AnswerGate gate;
    for (const auto& [address, held] : answer_by_address_)
        if (held > part()) gate.over.insert(address);
    gate.crowded = all_past_bound();
    return gate;
}

std::vector<uint64_t> ConnectionPolicy::watch(Clock::time_point now) {
    std::vector<uint64_t> cut;
    for (const auto& [id, c] : connections_)
        if (stalled(c, now)) cut.push_back(id);
    for (uint64_t id : cut) forget(id);
    // Readers that stopped, the longest stopped first, while their memory is wanted.
    for (;;) {
        const bool all_past = all_past_bound();
        std::optional<uint64_t> stopped;
        Clock::time_point stopped_since;
        for (const auto& [id, c] : connections_) {
            if (c.phase != Phase::Answer || !c.answering || now - c.last_progress < limits_.reader_stall) continue;
            if (!all_past && !over_part(c.address)) continue;
            if (!stopped || c.last_progress < stopped_since) {
                stopped = id;
                stopped_since = c.last_progress;
            }
        }
        if (!stopped) break;
        forget(*stopped);
        cut.push_back(*stopped);
    }
    return cut;
}

JobQueue::JobQueue(unsigned general_threads, unsigned quick_threads, std::function<std::string(Job&)> database_of,
                   std::function<std::string(Job&)> read_of)
    : general_threads_(std::max(1u, general_threads)),
      quick_threads_(quick_threads),
      database_of_(std::move(database_of)),
      read_of_(std::move(read_of)) {}

void JobQueue::push(Job* job) {
    {
        std::lock_guard lock(mutex_);
        if (last_turn_.size() > kTurnsKept) {
            for (auto it = last_turn_.begin(); it != last_turn_.end();)
                it = it->second <= started_turn_ ? last_turn_.erase(it) : std::next(it);
        }
        uint64_t& turn = last_turn_[job->address];
        turn = std::max(turn, started_turn_) + 1;
        job->order = turn;
        const auto at = std::upper_bound(queued_.begin(), queued_.end(), job->order,
                                         [](uint64_t order, const Job* q) { return order < q->order; });
        queued_.insert(at, job);
    }
    ready_[kGeneralLane].notify_one();
    if (job->quick) ready_[kQuickLane].notify_one();
}

// Of the requests whose database is free, one of the address with the fewest handlers running in
// the lane, the earliest turn first. An address never holds more than half of a lane's workers,
// so one whose handlers are slow cannot keep every other client waiting. Requests that may answer
// at length run one at a time for an address past its part.
std::deque<Job*>::iterator JobQueue::next(int lane) {
    const unsigned cap = std::max(1u, lane_threads(lane) / 2);
    const auto& run = running_[lane];
    auto best = queued_.end();
    unsigned best_running = cap;
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        const Job& j = **it;
        if (!j.quick) {
            if (lane == kQuickLane) continue;
            if ((gate_.crowded || gate_.over.count(j.address) != 0) && in_flight_.count(j.address) != 0) continue;
        }
        if (j.database && !j.database->empty() && busy_databases_.count(*j.database) != 0) continue;
        if (held_back(j)) continue;
        const auto r = run.find(j.address);
        const unsigned n = r == run.end() ? 0 : r->second;
        if (n < best_running) {
            best = it;
            best_running = n;
            if (n == 0) break;
        }
    }
    return best;
}

Job* JobQueue::take_locked(int lane, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (stopped_) return nullptr;
        const auto it = next(lane);
        if (it == queued_.end()) return nullptr;
        Job* j = *it;
        queued_.erase(it);
        const bool need_read = !j->quick && !j->read && read_of_ && has_parked_read(j->address);
        if (!j->database || need_read) {
            ++looking_;
            lock.unlock();
            std::optional<std::string> database;
            if (!j->database) database = database_of_(*j);
            std::optional<std::string> read;
            if (need_read) read = read_of_(*j);
            lock.lock();
            --looking_;
            if (database) j->database = std::move(*database);
            if (read) j->read = std::move(*read);
            if (stopped_ || busy_databases_.count(*j->database) != 0 || held_back(*j)) {
                // Back in its place, waiting for its database (or for its address's parked answer to
                // go) without holding a worker.
                const auto at = std::lower_bound(queued_.begin(), queued_.end(), j->order,
                                                 [](const Job* q, uint64_t order) { return q->order < order; });
                queued_.insert(at, j);
                continue;
            }
        }
        if (!j->database->empty()) busy_databases_.insert(*j->database);
        ++running_[lane][j->address];
        ++running_total_;
        if (!j->quick) ++in_flight_[j->address];
        started_turn_ = std::max(started_turn_, j->order);
        return j;
    }
}

Job* JobQueue::take(int lane) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopped_) return nullptr;
        if (Job* j = take_locked(lane, lock)) return j;
        if (stopped_) return nullptr;
        ready_[lane].wait(lock);
    }
}

Job* JobQueue::try_take(int lane) {
    std::unique_lock lock(mutex_);
    return take_locked(lane, lock);
}

void JobQueue::finish(Job* job, int lane) {
    {
        std::lock_guard lock(mutex_);
        if (!job->database->empty()) busy_databases_.erase(*job->database);
        auto& run = running_[lane];
        if (--run[job->address] == 0) run.erase(job->address);
        --running_total_;
        if (!job->quick) {
            const auto it = in_flight_.find(job->address);
            if (it != in_flight_.end() && --it->second == 0) in_flight_.erase(it);
        }
    }
    // A request held back by its address's share or its database may go now: this worker takes
    // one, and another of the lane may take a second.
    ready_[lane].notify_one();
}

bool JobQueue::remove(Job* job) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(queued_.begin(), queued_.end(), job);
    if (it == queued_.end()) return false;
    queued_.erase(it);
    return true;
}

void JobQueue::set_answer_gate(const ConnectionPolicy::AnswerGate& gate) {
    {
        std::lock_guard lock(mutex_);
        gate_ = gate;
    }
    ready_[kGeneralLane].notify_all();
}

void JobQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    for (std::condition_variable& ready : ready_) ready.notify_all();
}

std::vector<Job*> JobQueue::drain() {
    std::lock_guard lock(mutex_);
    std::vector<Job*> left(queued_.begin(), queued_.end());
    queued_.clear();
    return left;
}

size_t JobQueue::queued() const {
    std::lock_guard lock(mutex_);
    return queued_.size() + looking_;
}

size_t JobQueue::running() const {
    std::lock_guard lock(mutex_);
    return running_total_;
}

}  // namespace quorvel::trainer
