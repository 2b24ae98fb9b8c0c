// The one loop of the transfer, in the manner of dd's: the run's next window of extents,
// each extent moved by the one mover it needs (movers.cpp), written sectors flushed once
// per window, and a window that falls short finished sector by sector from where it stopped.
#include <algorithm>

#include "transfer/engine.h"

run_engine::run_engine(const sector_run& run, const run_plan& plan, volume& drive, run_file& file,
                       run_buffer& buffer, run_observer& observer, rescue_map* map)
    : run_(run),
      plan_(plan),
      drive_(drive),
      file_(file),
      buffer_(buffer),
      observer_(observer),
      reading_(run.mode == run_mode::read),
      clones_(plan.clones),
      map_(map),
      kept_(map && file.in_place()) {}

// The run of fewer than 128 sectors is the same loop: one window and one block of the
// whole run, moved a sector a call. A run onto its own source further on first goes
// backwards over the sectors its volume holds; what is left after them fails at the first.
// The run's last progress line counts the sectors a failed backwards part wrote above its
// failure, as its lines did while it went.
void run_engine::go() {
    observer_.begin(run_.first, run_.count, run_.count >= whole_run_limit);
    sector_t backwards_moved = 0;
    if (plan_.backwards) {
        sector_t end = drive_.sectors();
        backwards_moved =
            go_backwards(end > run_.first ? std::min(run_.count, end - run_.first) : 0);
    }
    go_forwards();
    observer_.finish(std::max(done_, backwards_moved));
}

// The window of the run from `at` on, at most `rest` sectors, in the order the movers take
// it: the plan's window of data and the holes of the source among them, which cost little to
// move and to flush where the target keeps them without writing (a regular file of mode R;
// the drive of mode W, whose rare fallback of writing them only makes the window long).
// Into a pipe or device mode R writes a hole's zeros, which count as data. A rescue that
// goes on from its map leaves the sectors the map marks finished as its file holds them: a
// piece that costs nothing. Data is cut into blocks. A run that reads every block (a sector a call,
// or onto its own source, or from a stream) moves its window as one stretch of data.
std::vector<run_piece> run_engine::window_at(sector_t at, sector_t rest) const {
    std::vector<run_piece> pieces;
    auto add_data = [&](sector_t from, sector_t n) {
        for (sector_t s = from; s < from + n; s += plan_.block) {
            pieces.push_back({s, std::min(plan_.block, from + n - s), piece_kind::data});
        }
    };
    if (!plan_.holes) {
        add_data(at, std::min(plan_.window, rest));
        return pieces;
    }
    for (sector_t span = 0, data = 0; span < rest && data < plan_.window;) {
        sector_t left = rest - span;
        if (kept_) {
            bool finished = false;
            left = map_->stretch(drive_sector(at + span), left, finished);
            if (finished) {
                pieces.push_back({at + span, left, piece_kind::kept});
                span += left;
                continue;
            }
        }
        sector_extent e =
            reading_ ? drive_.extent(drive_sector(at + span), left) : file_.extent(at + span, left);
        if (!e.hole || (reading_ && !file_.keeps_holes())) {
            e.count = std::min(e.count, plan_.window - data);
            data += e.count;
        }
        if (e.hole) {
            pieces.push_back({at + span, e.count, piece_kind::hole});
        } else {
            add_data(at + span, e.count);
        }
        span += e.count;
    }
    return pieces;
}

// The window of a run going backwards that ends before sector `end` of the run: `span`
// sectors of data, their blocks from the last back to the first.
std::vector<run_piece> run_engine::window_below(sector_t end, sector_t span) const {
    std::vector<run_piece> pieces;
    for (sector_t top = end; top > end - span;) {
        sector_t n = std::min(plan_.block, top - (end - span));
        pieces.push_back({top - n, n, piece_kind::data});
        top -= n;
    }
    return pieces;
}

// Moves the pieces of a window in order up to the first that falls short; the observer
// hears of the run's count after each (`before`: the count before the window). Going
// backwards, a piece that falls short has moved nothing that counts: what it moved lies
// below what it did not.
window_moved run_engine::move_window(const std::vector<run_piece>& window, sector_t before,
                                     bool backwards) {
    sector_t moved = 0;
    for (const run_piece& piece : window) {
        sector_t got = move_piece(piece);
        if (backwards && got < piece.count) got = 0;
        moved += got;
        observer_.reached(before + moved);
        // The rest of the piece is finished sector by sector, a block of it at most.
        if (got < piece.count) return {moved, moved + std::min(piece.count - got, plan_.block)};
    }
    return {moved, moved};
}

// Forward, a window at a time: its pieces moved, then its written sectors flushed (a flush
// for every block would wait for the device hundreds of times a second) and, verifying, read
// back, then the progress lines of its sectors. A window that falls short goes on sector by sector
// from where it stopped to the end of the piece that fell short. A window whose flush fails is done
// again from its start, its first block sector by sector, each sector flushed on its own; a
// stream's window cannot be read again, so none of its sectors is known to be on the device
// and the run fails at its first.
void run_engine::go_forwards() {
    while (done_ < run_.count && !failed_ && !short_source_) {
        std::vector<run_piece> window = window_at(done_, run_.count - done_);
        sector_t span = 0;
        for (const run_piece& piece : window) span += piece.count;
        window_moved w = plan_.per_sector ? window_moved{0, std::min(plan_.block, span)}
                                          : move_window(window, done_, false);
        if (!reading_ && w.moved > 0) {
            std::string cause = drive_.flush();
            if (!cause.empty() && plan_.stream) {
                fail_at(done_, cause);
                break;
            }
            if (!cause.empty()) {
                w = {0, std::min(plan_.block, span)};
                written_.clear();
            } else if (plan_.verify) {
                // The window is on the device: the sectors before the first that reads back
                // otherwise have moved, that one fails as a sector that cannot be written.
                written_record::check_result c = written_.check(drive_, run_.first, false);
                if (c.failed) {
                    observer_.moved(drive_sector(done_), c.at - done_);
                    done_ = c.at;
                    fail_at(c.at, c.cause);
                    break;
                }
            }
        }
        observer_.moved(drive_sector(done_), w.moved);
        done_ += w.moved;
        if (w.moved < span) done_ += move_sectors(done_, w.short_end - w.moved, false);
        observer_.reached(done_);
        // Once mode R's file (or its map) has failed, the run ends with 105 whatever follows:
        // its sectors are still read while someone watches each one's fate, as in a run that
        // writes its file at the end.
        if ((file_.failed() || (map_ && map_->failed())) && !observer_.watching()) break;
    }
}

// Backwards over the run's first `total` sectors, a window of one block at a time from the
// last, so that each block of the source is read before any sector written covers it. A
// block that falls short, or whose flush fails, is done again sector by sector from its
// last, each sector flushed on its own. The failing sector is the highest that fails, and
// the sectors after it have been written: how many sectors moved.
sector_t run_engine::go_backwards(sector_t total) {
    observer_.backwards(run_.first, total);
    sector_t left = total;
    while (left > 0 && !failed_ && !short_source_) {
        sector_t span = std::min(plan_.window, left);
        window_moved w = move_window(window_below(left, span), total - left, true);
        if (w.moved > 0 && !drive_.flush().empty()) {
            w.moved = 0;
            written_.clear();
        } else if (w.moved > 0 && plan_.verify) {
            // The sectors above the highest that reads back otherwise have moved.
            written_record::check_result c = written_.check(drive_, run_.first, true);
            if (c.failed) {
                left = c.at + 1;
                fail_at(c.at, c.cause);
                observer_.reached(total - left);
                break;
            }
        }
        left -= w.moved;
        if (w.moved < span) {
            sector_t n = std::min(plan_.block, left);
            left -= move_sectors(left - n, n, true);
        }
        observer_.reached(total - left);
    }
    bool whole = !failed_ && !short_source_;
    observer_.backwards_done(whole);
    if (whole) done_ = total;
    return total - left;
}

// Sector `at` of the run fails for `cause`: nothing after it moves.
void run_engine::fail_at(sector_t at, const std::string& cause) {
    observer_.failed(drive_sector(at), cause);
    failed_ = true;
}
