#include "master_cluster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <system_error>
#include <tuple>

#include "inflate.h"
#include "parallel.h"
#include "terrain_archive.h"
#include "text.h"

namespace stationeers {

// ---------------------------------------------------------------------------------------
// Nodes

MasterNode MasterNodeView::copy() const {
    // Breadth-first: a branch's children go to the end of the list, so the copy's node
    // k's children block is simply the next one.
    const MasterNode& src = *tree_;
    MasterNode out;
    out.values_.clear();
    out.branch_bits_.clear();
    std::vector<std::size_t> order{index_};
    for (std::size_t o = 0; o < order.size(); ++o) {
        const std::size_t s = order[o];
        out.values_.push_back(src.values_[s]);
        if ((o >> 6) >= out.branch_bits_.size()) out.branch_bits_.push_back(0);
        if (src.is_branch(s)) {
            out.branch_bits_[o >> 6] |= std::uint64_t{1} << (o & 63);
            out.child_blocks_.push_back(static_cast<std::uint32_t>((order.size() + 7) / 8));
            const std::size_t f = src.first_child(s);
            for (std::size_t k = 0; k < 8; ++k) order.push_back(f + k);
        }
    }
    out.index_branches();
    return out;
}

MasterNode::MasterNode() : values_(1, Value{0}), branch_bits_(1, 0), branches_before_(1, 0) {}

MasterNode MasterNode::leaf(std::uint8_t density, std::uint8_t node_type) {
    MasterNode n;
    n.values_[0] = value(density, node_type);
    return n;
}

MasterNode MasterNode::from_tree(TerrainTree tree) {
    const std::vector<TerrainNode>& nodes = tree.nodes;
    const std::size_t n = nodes.size();
    MasterNode m;
    m.values_.resize(n);
    m.branch_bits_.assign((n + 63) / 64, 0);
    // Every child block lies after its parent, so one backward pass sees a branch's
    // children before the branch itself.
    std::size_t branches = 0;
    for (std::size_t i = n; i-- > 0;) {
        const TerrainNode& t = nodes[i];
        if (t.is_leaf()) {
            m.values_[i] = value(t.density, t.node_type);
            continue;
        }
        m.values_[i] = branch_value(&m.values_[t.first_child()]);
        m.branch_bits_[i >> 6] |= std::uint64_t{1} << (i & 63);
        ++branches;
    }
    m.index_branches();
    m.child_blocks_.reserve(branches);
    for (std::size_t w = 0; w < m.branch_bits_.size(); ++w) {
        for (std::uint64_t bits = m.branch_bits_[w]; bits != 0; bits &= bits - 1) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            m.child_blocks_.push_back(nodes[i].children);
        }
    }
    return m;
}

MasterNode::Decoder::Decoder(std::size_t offset, std::size_t bound) : start_(offset), pos_(offset) {
    node_.values_.clear();
    node_.branch_bits_.clear();
    set_bound(bound);
    // Grown in steps within the reserve: a fresh block of eight is already zero.
    node_.values_.resize(std::min<std::size_t>(max_nodes_, 4096));
    node_.branch_bits_.resize(node_.values_.size() / 64 + 1);
}

void MasterNode::Decoder::set_bound(std::size_t bound) {
    // A tree of b branches has 8b + 1 nodes and takes at least 22b + 3 bytes, so the
    // input bounds the nodes; a branch past the bound means the input ends inside the
    // tree, and allocating for it would only let a crafted file take memory.
    const std::size_t available = start_ < bound ? bound - start_ : 0;
    max_nodes_ = std::max(max_nodes_, available < 3 ? std::size_t{1} : 8 * ((available - 3) / 22) + 1);
    node_.values_.reserve(max_nodes_);
    node_.branch_bits_.reserve(max_nodes_ / 64 + 1);
    branch_slots_.reserve(max_nodes_ / 8 + 1);
}

MasterNode::Decoder::State MasterNode::Decoder::step(const unsigned char* in, std::size_t have, bool complete) {
    std::size_t pos = pos_, slot = slot_, end = end_;
    const State short_of_input = complete ? State::Truncated : State::More;
    auto pause = [&](State s) {
        pos_ = pos;
        slot_ = slot;
        end_ = end;
        return s;
    };
    for (;;) {
        // Most blocks are eight leaves (the voxels of a surface): taken at once.
        if (end - slot == 8 && pos + 24 <= have &&
            (in[pos] & in[pos + 3] & in[pos + 6] & in[pos + 9] & in[pos + 12] & in[pos + 15] & in[pos + 18] &
             in[pos + 21] & 1)) {
            for (unsigned k = 0; k < 8; ++k) node_.values_[slot + k] = value(in[pos + 3 * k + 1], in[pos + 3 * k + 2]);
            pos += 24;
            complete_block(end);
            if (stack_.empty()) return pause(State::Done);
            std::tie(slot, end) = stack_.back();
            stack_.pop_back();
            continue;
        }
        if (pos >= have) return pause(short_of_input);
        const unsigned char b = in[pos];
        if (b & 1) {
            if (have - pos < 3) return pause(short_of_input);
            node_.values_[slot] = value(in[pos + 1], in[pos + 2]);
            pos += 3;
            if (++slot == end) {
                if (end > 1) complete_block(end);
                if (stack_.empty()) return pause(State::Done);
                std::tie(slot, end) = stack_.back();
                stack_.pop_back();
            }
        } else {
            const std::size_t first = used_;
            if (first + 8 > max_nodes_) return pause(State::Truncated);
            pos += 1;
            node_.branch_bits_[slot >> 6] |= std::uint64_t{1} << (slot & 63);
            // Branch k's children are the block k + 1 (nodes 8k + 1 to 8k + 8), laid out
            // as decode_nodes lays them.
            branch_slots_.push_back(static_cast<std::uint32_t>(slot));
            used_ = first + 8;
            if (used_ > node_.values_.size()) {
                node_.values_.resize(std::min(max_nodes_, std::max(used_, node_.values_.size() * 2)));
                node_.branch_bits_.resize(node_.values_.size() / 64 + 1);
            }
            // The slots still to fill, as decode_nodes keeps them.
            if (slot + 1 < end) stack_.emplace_back(slot + 1, end);
            slot = first;
            end = first + 8;
        }
    }
}

void MasterNode::Decoder::complete_block(std::size_t end) {
    // The block ending before `end` is whole, so its parent's value can be derived. A
    // parent that is the last of its own block completes that block too, and so on up:
    // blocks are 8k + 1 to 8k + 8, so a last slot is a multiple of 8.
    for (;;) {
        const std::size_t parent = branch_slots_[end / 8 - 1];
        node_.values_[parent] = branch_value(&node_.values_[end - 8]);
        if (parent == 0 || parent % 8 != 0) return;
        end = parent + 1;
    }
}

MasterNode MasterNode::Decoder::finish() && {
    MasterNode& m = node_;
    m.values_.resize(used_);
    m.branch_bits_.resize((used_ + 63) / 64);
    m.index_branches();
    m.child_blocks_.resize(branch_slots_.size());
    for (std::size_t k = 0; k < branch_slots_.size(); ++k)
        m.child_blocks_[m.branch_rank(branch_slots_[k])] = static_cast<std::uint32_t>(k + 1);
    return std::move(m);
}

std::optional<MasterNode> MasterNode::decode(std::string_view bytes, std::size_t& offset) {
    Decoder d(offset, bytes.size());
    if (d.step(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), true) != Decoder::State::Done)
        return std::nullopt;
    offset = d.end();
    return std::move(d).finish();
}

void MasterNode::index_branches() {
    branches_before_.resize(branch_bits_.size());
    std::uint32_t count = 0;
    for (std::size_t w = 0; w < branch_bits_.size(); ++w) {
        branches_before_[w] = count;
        count += static_cast<std::uint32_t>(std::popcount(branch_bits_[w]));
    }
}

std::size_t MasterNode::memory_bytes() const {
    return values_.capacity() * sizeof(Value) + branch_bits_.capacity() * sizeof(std::uint64_t) +
           branches_before_.capacity() * sizeof(std::uint32_t) + child_blocks_.capacity() * sizeof(std::uint32_t);
}

bool MasterNode::operator==(const MasterNode& other) const {
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [a, b] = stack.back();
        stack.pop_back();
        if (values_[a] != other.values_[b] || is_branch(a) != other.is_branch(b)) return false;
        if (is_branch(a)) {
            const std::size_t fa = first_child(a), fb = other.first_child(b);
            for (std::size_t k = 0; k < 8; ++k) stack.emplace_back(fa + k, fb + k);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Errors

std::string MasterError::message() const {
    switch (kind) {
        case Kind::Open: return fill("could not open {}: {}", {path_display(path), detail});
        case Kind::Gunzip: return fill("could not gunzip {}: {}", {path_display(path), detail});
        case Kind::Malformed: return fill("malformed master chunk {}: {}", {path_display(path), detail});
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Chunk files

namespace master_cluster {

Result<MasterNode, std::string> parse_node(MasterCursor& cursor) {
    if (auto node = MasterNode::decode(cursor.bytes, cursor.pos)) return std::move(*node);
    // The input ends inside the tree: the node reader names the missing field.
    auto decoded = decode_nodes(cursor.bytes, cursor.pos);
    if (!decoded) {
        switch (decoded.error().field) {
            case NodeTruncation::Field::Flags: return Err{std::string("unexpected EOF reading node flags")};
            case NodeTruncation::Field::Density: return Err{std::string("unexpected EOF reading leaf density")};
            case NodeTruncation::Field::NodeType: return Err{std::string("unexpected EOF reading leaf nodeType")};
        }
    }
    cursor.pos = decoded->end;
    return MasterNode::from_tree(std::move(decoded->tree));
}

}  // namespace master_cluster

Result<MasterChunk, std::string> parse_chunk_bytes(std::string_view content) {
    if (content.size() < 4) return Err{std::string("reading maxDepth: failed to fill whole buffer")};
    const auto u = static_cast<std::uint32_t>(static_cast<unsigned char>(content[0])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(content[1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(content[2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(content[3])) << 24;
    MasterCursor cursor{content, 4};
    auto root = master_cluster::parse_node(cursor);
    if (!root) return Err{std::move(root.error())};
    return MasterChunk{static_cast<std::int32_t>(u), std::move(*root)};
}

namespace {

std::string decimal(std::uint32_t v) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

constexpr std::size_t kReadBuffer = std::size_t{256} << 10;
constexpr std::size_t kInitialOutput = std::size_t{1} << 20;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string zlib_text(const z_stream& zs, int ret) {
    if (zs.msg != nullptr) return zs.msg;
    const char* t = zError(ret);
    return t != nullptr ? t : "decoder error";
}

constexpr std::size_t kMaxChunkBytes = std::size_t{256} << 20;

// One gzip member, its CRC-32 and length checked; what follows it is not read. This is
// zlib's reading, kept for the message of a chunk that ISA-L refuses.
Result<std::string, std::string> gunzip_fd_zlib(int fd) {
    z_stream zs{};
    // 16 + 15: gzip wrapper only, the largest window.
    if (inflateInit2(&zs, 16 + 15) != Z_OK) return Err{zlib_text(zs, Z_MEM_ERROR)};
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    std::vector<unsigned char> in(kReadBuffer);
    std::string out(kInitialOutput, '\0');
    std::size_t produced = 0;
    bool eof = false;
    for (;;) {
        if (zs.avail_in == 0 && !eof) {
            ssize_t n;
            do n = ::read(fd, in.data(), in.size());
            while (n < 0 && errno == EINTR);
            if (n < 0) return Err{io_error_text(std::error_code(errno, std::system_category()))};
            if (n == 0) eof = true;
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(n);
        }
        if (produced == out.size()) {
            // A real chunk inflates to tens of MB; a crafted one must not take all memory.
            if (out.size() >= kMaxChunkBytes) return Err{std::string("decompressed chunk is larger than 256 MiB")};
            out.resize(std::min(out.size() * 2, kMaxChunkBytes));
        }
        const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(room);
        const int ret = inflate(&zs, Z_NO_FLUSH);
        produced += room - zs.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret == Z_OK) continue;
        // zlib says only "no progress possible" (Z_BUF_ERROR, or Z_OK on the call before)
        // when the input stops inside the stream; that is a truncated file, not success.
        if (ret == Z_BUF_ERROR && !(eof && zs.avail_in == 0)) continue;
        if (ret == Z_BUF_ERROR) return Err{std::string("unexpected end of file: gzip stream is truncated")};
        return Err{zlib_text(zs, ret)};
    }
    out.resize(produced);
    return out;
}

// The size the file's gzip trailer gives for its content: a hint for the buffer, not a
// promise (the trailer may belong to a later member, or lie), held to the chunk bound.
std::size_t size_hint(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 18) return kInitialOutput;
    unsigned char tail[4];
    if (::pread(fd, tail, 4, st.st_size - 4) != 4) return kInitialOutput;
    const std::uint32_t isize = std::uint32_t{tail[0]} | std::uint32_t{tail[1]} << 8 | std::uint32_t{tail[2]} << 16 |
                                std::uint32_t{tail[3]} << 24;
    if (isize == 0) return kInitialOutput;
    return std::min<std::size_t>(isize, kMaxChunkBytes);
}

// A chunk's inflated content: ISA-L's in a buffer that is never cleared first (the
// inflater writes every byte before anything reads it), or zlib's reading.
struct Inflated {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::string other;
    std::string_view view() const { return bytes ? std::string_view(bytes.get(), size) : std::string_view(other); }
};

// Gives the inflater the next piece of the file once it has used up the last one; the
// system's error text when the read fails.
std::optional<std::string> refill_input(int fd, Inflater& inflater, std::vector<unsigned char>& in, bool& eof) {
    if (inflater.avail_in() != 0 || eof) return std::nullopt;
    ssize_t n;
    do n = ::read(fd, in.data(), in.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return io_error_text(std::error_code(errno, std::system_category()));
    if (n == 0) eof = true;
    inflater.input(in.data(), static_cast<std::size_t>(n));
    return std::nullopt;
}

// One gzip member inflated by ISA-L into a buffer of the trailer's size; anything it
// refuses is read again by zlib, whose verdict and message stand.
Result<Inflated, std::string> gunzip_fd(int fd) {
    Inflater inflater(Inflater::Wrap::Gzip);
    std::vector<unsigned char> in(kReadBuffer);
    // One byte more than the hint, so an exact hint ends the stream without regrowing.
    Inflated out;
    std::size_t room = std::min(size_hint(fd) + 1, kMaxChunkBytes);
    out.bytes.reset(new char[room]);
    std::size_t produced = 0;
    bool eof = false, refused = false;
    for (;;) {
        if (auto failed = refill_input(fd, inflater, in, eof)) return Err{std::move(*failed)};
        if (produced == room) {
            if (room >= kMaxChunkBytes) return Err{std::string("decompressed chunk is larger than 256 MiB")};
            room = std::min(room * 2, kMaxChunkBytes);
            std::unique_ptr<char[]> grown(new char[room]);
            std::memcpy(grown.get(), out.bytes.get(), produced);
            out.bytes = std::move(grown);
        }
        const std::size_t before = produced;
        const auto step = inflater.run(out.bytes.get() + produced, room - produced, produced);
        if (step == Inflater::Step::End) break;
        if (step == Inflater::Step::Error || (eof && inflater.avail_in() == 0 && produced == before)) {
            refused = true;
            break;
        }
    }
    if (refused) {
        if (::lseek(fd, 0, SEEK_SET) != 0) return Err{io_error_text(std::error_code(errno, std::system_category()))};
        auto read = gunzip_fd_zlib(fd);
        if (!read) return Err{std::move(read.error())};
        Inflated z;
        z.other = std::move(*read);
        return z;
    }
    out.size = produced;
    return out;
}

// The common case in one pass: the member inflated by ISA-L a window at a time and the
// tree decoded from each window while it is still in the cache, so the content is never
// held whole. Nothing (not an error) when this reading cannot decide: ISA-L refused the
// stream, or the tree did not come out whole; the whole content's reading then says why.
// An error only for what that reading would report first: the file cannot be read, or
// the content passes the size bound.
Result<std::optional<MasterChunk>, std::string> stream_chunk(int fd) {
    constexpr std::size_t kWindow = std::size_t{1} << 20;
    constexpr std::size_t kHeader = 4;  // maxDepth
    Inflater inflater(Inflater::Wrap::Gzip);
    std::vector<unsigned char> in(kReadBuffer);
    const std::unique_ptr<unsigned char[]> window(new unsigned char[kWindow]);
    std::size_t fill = 0;   // bytes in the window
    std::size_t total = 0;  // bytes inflated so far
    unsigned char header[kHeader];
    std::size_t bound = std::min(size_hint(fd) + 1, kMaxChunkBytes);
    MasterNode::Decoder decoder(kHeader, bound);
    auto state = MasterNode::Decoder::State::More;
    bool eof = false;
    for (;;) {
        if (auto failed = refill_input(fd, inflater, in, eof)) return Err{std::move(*failed)};
        if (total == kMaxChunkBytes) return Err{std::string("decompressed chunk is larger than 256 MiB")};
        // What the decoder has not taken yet moves to the window's start (a node's few
        // bytes, or the header), or the window is simply reused once the tree is done.
        if (fill == kWindow) {
            std::size_t keep = 0;
            if (state == MasterNode::Decoder::State::More) {
                const std::size_t from = std::min(decoder.end(), fill);
                keep = fill - from;
                std::memmove(window.get(), window.get() + from, keep);
                decoder.rebase(from);
            }
            fill = keep;
        }
        std::size_t made = 0;
        const auto step = inflater.run(reinterpret_cast<char*>(window.get()) + fill,
                                       std::min(kWindow - fill, kMaxChunkBytes - total), made);
        for (std::size_t i = 0; i < made && total + i < kHeader; ++i) header[total + i] = window[fill + i];
        fill += made;
        total += made;
        if (total > bound) {
            bound = std::min(total + kWindow, kMaxChunkBytes);
            decoder.set_bound(bound);
        }
        const bool ended = step == Inflater::Step::End;
        if (step == Inflater::Step::Error || (!ended && eof && inflater.avail_in() == 0 && made == 0))
            return std::optional<MasterChunk>{};
        if (state == MasterNode::Decoder::State::More && total >= kHeader)
            state = decoder.step(window.get(), fill, ended);
        if (ended) break;
    }
    if (state != MasterNode::Decoder::State::Done) return std::optional<MasterChunk>{};
    const std::uint32_t u = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                            std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    return std::optional<MasterChunk>{MasterChunk{static_cast<std::int32_t>(u), std::move(decoder).finish()}};
}

}  // namespace

Result<MasterChunk, MasterError> parse_chunk_file(const std::filesystem::path& path) {
    if (has_nul(path)) {
        return Err{MasterError{MasterError::Kind::Open, path,
                               io_error_text(std::make_error_code(std::errc::invalid_argument))}};
    }
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return Err{MasterError{MasterError::Kind::Open, path, io_error_text(std::error_code(errno, std::system_category()))}};
    }
    auto streamed = stream_chunk(fd.get());
    if (!streamed) return Err{MasterError{MasterError::Kind::Gunzip, path, std::move(streamed.error())}};
    if (*streamed) return std::move(**streamed);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return Err{MasterError{MasterError::Kind::Gunzip, path, io_error_text(std::error_code(errno, std::system_category()))}};
    auto content = gunzip_fd(fd.get());
    if (!content) return Err{MasterError{MasterError::Kind::Gunzip, path, std::move(content.error())}};
    auto chunk = parse_chunk_bytes(content->view());
    if (!chunk) return Err{MasterError{MasterError::Kind::Malformed, path, std::move(chunk.error())}};
    return std::move(*chunk);
}

// ---------------------------------------------------------------------------------------
// The cluster

MasterCluster::MasterCluster(std::filesystem::path dir, std::uint32_t world_size)
    : dir_(std::move(dir)), world_size_(world_size), chunks_per_axis_(world_size >> 10),
      chunk_count_(chunks_per_axis_ * chunks_per_axis_ * chunks_per_axis_) {
    nodes_ = std::make_unique<std::atomic<const MasterNode*>[]>(chunk_count_);
    errors_.resize(chunk_count_);
    for (std::uint32_t n = 0; n < chunk_count_; ++n) {
        const std::filesystem::path p = chunk_path(n);
        std::error_code ec;
        if (!has_nul(p) && std::filesystem::is_regular_file(p, ec)) present_.insert(n);
    }
}

MasterCluster::~MasterCluster() {
    for (std::uint32_t n = 0; n < chunk_count_; ++n) delete nodes_[n].load(std::memory_order_acquire);
}

std::filesystem::path MasterCluster::chunk_path(std::uint32_t n) const {
    return dir_ / fill("Terrain{}.dat", {decimal(n)});
}

Result<const MasterNode*, MasterError> MasterCluster::chunk(std::uint32_t n) const {
    if (n >= chunk_count_) {
        return Err{MasterError{MasterError::Kind::Malformed, dir_,
                               fill("chunk index {} out of range (max {})",
                                    {decimal(n), decimal(chunk_count_)})}};
    }
    if (const MasterNode* set = nodes_[n].load(std::memory_order_acquire)) return set;
    {
        std::lock_guard lock(errors_mutex_);
        if (errors_[n]) return Err{MasterError{MasterError::Kind::Malformed, chunk_path(n), *errors_[n]}};
    }
    auto publish = [&](std::unique_ptr<MasterNode> fresh) -> const MasterNode* {
        const MasterNode* expected = nullptr;
        if (nodes_[n].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
            return fresh.release();
        }
        return expected;  // another thread won; ours is dropped
    };
    if (!is_present(n)) return publish(std::make_unique<MasterNode>());
    auto parsed = parse_chunk_file(chunk_path(n));
    if (!parsed) {
        const std::string text = parsed.error().message();
        {
            std::lock_guard lock(errors_mutex_);
            errors_[n] = text;
        }
        return Err{std::move(parsed.error())};
    }
    return publish(std::make_unique<MasterNode>(std::move(parsed->root)));
}

Result<std::size_t, MasterError> MasterCluster::load_all_present() const {
    const std::vector<std::uint32_t> numbers(present_.begin(), present_.end());
    parallel::FirstError<MasterError> errors;
    parallel::for_each_index(numbers.size(), errors, [&](std::size_t i) {
        auto r = chunk(numbers[i]);
        if (!r) errors.fail(std::move(r.error()));
    });
    if (auto e = errors.take()) return Err{std::move(*e)};
    return numbers.size();
}

Result<std::optional<MasterNodeView>, MasterError> MasterCluster::locate(std::uint32_t x, std::uint32_t y,
                                                                         std::uint32_t z,
                                                                         std::uint32_t size) const {
    if (size > 1024) return std::optional<MasterNodeView>{};
    const std::uint32_t n = master_cluster::chunk_number(x, y, z);
    if (n >= chunk_count_) {
        static const MasterNode kEmpty;
        return std::optional<MasterNodeView>{kEmpty.view()};
    }
    auto root = chunk(n);
    if (!root) return Err{std::move(root.error())};
    static constexpr std::uint32_t kOrigin[3] = {0, 0, 0};
    return std::optional<MasterNodeView>{(*root)->view().descend(1024, kOrigin, x & 1023, y & 1023, z & 1023, size)};
}

Result<std::optional<MasterNode>, MasterError> MasterCluster::subtree(std::uint32_t x, std::uint32_t y,
                                                                      std::uint32_t z, std::uint32_t size) const {
    auto found = locate(x, y, z, size);
    if (!found) return Err{std::move(found.error())};
    if (!*found) return std::optional<MasterNode>{};
    return std::optional<MasterNode>{(*found)->copy()};
}

std::size_t MasterCluster::memory_bytes() const {
    std::size_t total = 0;
    for (std::uint32_t n = 0; n < chunk_count_; ++n) {
        if (const MasterNode* node = nodes_[n].load(std::memory_order_acquire)) total += node->memory_bytes();
    }
    return total;
}

}  // namespace stationeers
