/*
 * Draws a synthetic JPEG of a textured work bed with an optional laser dot, and serves it through
 * a v4l2_device override that takes over every path starting with root's "/dev/video". Each open
 * is backed by an eventfd kept in devices_. ioctl, mmap, munmap and close look the descriptor up
 * there and pass any other descriptor to the base v4l2_device. A capture runs S_FMT, REQBUFS,
 * QUERYBUF (which allocates the one buffer), mmap, STREAMON, then QBUF/DQBUF pairs. The "camera"
 * command works under the same mutex, and raising generation_ makes every earlier descriptor
 * answer ENODEV.
 */
#include "sim/sim_camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/sim_commands.h"
#include "sim/sim_events.h"
#include "util/fileutil.h"
#include "util/md5.h"
#include "vision/v4l2_device.h"

std::string sim_camera_render(int width, int height, int dot_x, int dot_y) {
    // A honeycomb-like work bed under a sheet of plywood: a warm, noisy
    // gradient with a darker grid. Nothing in it reaches the dot's colour.
    // The texture is made at a quarter of the size and scaled up.
    const int sw = std::max(4, width / 4), sh = std::max(4, height / 4);
    // The quarter-size texture: for width 4656, sw is 1164. shade runs from 0 to 59, so before
    // noise the channels span 70..99, 120..149 and 165..224.
    cv::Mat small(sh, sw, CV_8UC3);
    for (int y = 0; y < sh; ++y) {
        auto* row = small.ptr<cv::Vec3b>(y);
        for (int x = 0; x < sw; ++x) {
            int shade = 40 * x / sw + 20 * y / sh;
            row[x] = cv::Vec3b(static_cast<uchar>(70 + shade / 2), static_cast<uchar>(120 + shade / 2),
                               static_cast<uchar>(165 + shade));
        }
    }
    cv::Mat noise(sh, sw, CV_8UC3);
    // The fixed seed gives the same noise on every call, so equal arguments always yield identical
    // JPEG bytes and the same md5.
    cv::RNG rng(12345);
    rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(30));
    // cv::subtract saturates at 0 for 8-bit data, so the noise only darkens pixels and never
    // wraps.
    cv::subtract(small, noise, small);
    cv::Mat img;
    cv::resize(small, img, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    // The grid pitch has a floor of 8 px: width 4656 gives 77, and width 320 gives 8.
    const int cell = std::max(8, width / 60);
    for (int x = 0; x < width; x += cell) cv::line(img, {x, 0}, {x, height - 1}, cv::Scalar(50, 80, 110), 1);
    for (int y = 0; y < height; y += cell) cv::line(img, {0, y}, {width - 1, y}, cv::Scalar(50, 80, 110), 1);
    // A dot is drawn only when both coordinates are non-negative, so either one at -1 means no
    // dot.
    if (dot_x >= 0 && dot_y >= 0) {
        // The laser pointer's dot as the camera delivers it: a saturated
        // core in a darker glow of the same colour. Its colour is the one
        // the camera gives the red laser (the frames carry red and blue
        // swapped, which is where the locator looks for it), chosen so that
        // the core decodes at full value. The glow has the core's chroma,
        // so the encoder's colour blocks are flat around the core and its
        // edge decodes round; the glow's own edge lies a block away.
        const int core = std::max(8, width / 200);
        // For width 4656, the core radius is 23 and the glow radius is 43.
        const int glow = core + 20;
        // The glow is drawn first so that the core paints over its centre.
        cv::circle(img, {dot_x, dot_y}, glow, cv::Scalar(241, 25, 26), cv::FILLED, cv::LINE_AA);
        cv::circle(img, {dot_x, dot_y}, core, cv::Scalar(255, 40, 40), cv::FILLED, cv::LINE_8);
    }
    std::vector<uchar> out;
    cv::imencode(".jpg", img, out, {cv::IMWRITE_JPEG_QUALITY, 92});
    return std::string(out.begin(), out.end());
}

namespace {

// The state of one open descriptor. generation copies the driver's counter at open. queued and
// ready describe the single buffer: QBUF sets both and DQBUF clears both. The buffer is shared so
// that a mapping can outlive the descriptor.
struct open_device {
    int efd = -1;
    unsigned generation = 0;
    bool streaming = false;
    bool queued = false;
    bool ready = false;
    uint32_t bytes = 0;
    std::shared_ptr<std::vector<unsigned char>> buffer;
};

class sim_camera_driver : public v4l2_device {
public:
    explicit sim_camera_driver(std::string root) : root_(std::move(root)) {}

    // Paths outside the prefix go to the real device. Inside it, the node file must exist, so
    // after "camera off" an open fails with ENOENT. The eventfd supplies a real, unique descriptor
    // number that poll can wait on.
    int open(const char* path, int flags) override {
        std::string p = path;
        const std::string prefix = root_ + "/dev/video";
        if (p.compare(0, prefix.size(), prefix) != 0) return v4l2_device::open(path, flags);
        std::lock_guard<std::mutex> lk(mtx_);
        struct stat st;
        if (stat(path, &st) != 0) {
            errno = ENOENT;
            return -1;
        }
        int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (efd < 0) return -1;
        open_device d;
        d.efd = efd;
        d.generation = generation_;
        devices_[efd] = d;
        return efd;
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        std::unique_lock<std::mutex> lk(mtx_);
        auto it = devices_.find(fd);
        if (it == devices_.end()) {
            // The lock is dropped before calling the base class, so real devices never wait on
            // this driver's mutex.
            lk.unlock();
            return v4l2_device::ioctl(fd, request, arg);
        }
        open_device& d = it->second;
        // The device was switched off, or grew past its buffer, after this descriptor was opened.
        if (d.generation != generation_) return fail(ENODEV);
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* cap = static_cast<v4l2_capability*>(arg);
                memset(cap, 0, sizeof *cap);
                strcpy(reinterpret_cast<char*>(cap->driver), "qrlo_sim_camera");
                strcpy(reinterpret_cast<char*>(cap->card), "simulated work-area camera");
                cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
                cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
                return 0;
            }
            case VIDIOC_S_FMT: {
                auto* fmt = static_cast<v4l2_format*>(arg);
                if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || fmt->fmt.pix.pixelformat != V4L2_PIX_FMT_MJPEG)
                    return fail(EINVAL);
                // The driver grants the size asked for, unless one was set.
                if (!fixed_size_) {
                    // Out-of-range requests are clamped, so a request for 20000x10 is granted
                    // 8192x16.
                    width_ = std::clamp<int>(static_cast<int>(fmt->fmt.pix.width), 16, 8192);
                    height_ = std::clamp<int>(static_cast<int>(fmt->fmt.pix.height), 16, 8192);
                }
                fmt->fmt.pix.width = static_cast<uint32_t>(width_);
                fmt->fmt.pix.height = static_cast<uint32_t>(height_);
                fmt->fmt.pix.field = V4L2_FIELD_NONE;
                fmt->fmt.pix.sizeimage = buffer_size();
                return 0;
            }
            case VIDIOC_REQBUFS: {
                auto* req = static_cast<v4l2_requestbuffers*>(arg);
                if (req->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
                // Only one buffer exists: any nonzero count becomes 1, and zero stays 0.
                req->count = req->count ? 1 : 0;
                return 0;
            }
            case VIDIOC_S_CTRL:
                // Controls are accepted and ignored.
                return 0;
            case VIDIOC_QUERYBUF: {
                auto* buf = static_cast<v4l2_buffer*>(arg);
                if (buf->index != 0) return fail(EINVAL);
                // The buffer is sized once, at the first QUERYBUF, from the size granted then. A
                // later size change does not resize it.
                if (!d.buffer) d.buffer = std::make_shared<std::vector<unsigned char>>(buffer_size());
                buf->length = static_cast<uint32_t>(d.buffer->size());
                buf->m.offset = 0;
                return 0;
            }
            case VIDIOC_STREAMON:
                d.streaming = true;
                return 0;
            case VIDIOC_STREAMOFF:
                d.streaming = false;
                return 0;
            case VIDIOC_QBUF: {
                // QBUF requires streaming, a buffer from QUERYBUF and no buffer already queued.
                if (!d.streaming || !d.buffer || d.queued) return fail(EINVAL);
                d.queued = true;
                // While stalled, the buffer stays queued but never becomes ready. DQBUF then keeps
                // returning EAGAIN and the eventfd never signals.
                if (stalled_) {
                    sim_event(sim_event_object("camera_stalled"));
                    return 0;
                }
                // The picture is made when the first frame is asked for.
                render_locked();
                // A frame larger than the buffer fails with EIO and leaves the buffer queued.
                if (jpeg_.size() > d.buffer->size()) return fail(EIO);
                memcpy(d.buffer->data(), jpeg_.data(), jpeg_.size());
                d.bytes = static_cast<uint32_t>(jpeg_.size());
                d.ready = true;
                uint64_t one = 1;
                // Adding to the eventfd counter makes the descriptor readable, which is how a
                // poller learns a frame is ready.
                if (write(d.efd, &one, sizeof one) != sizeof one) return fail(EIO);
                Json::Value ev = sim_event_object("camera_grab");
                ev["bytes"] = d.bytes;
                ev["md5"] = jpeg_md5_;
                ev["width"] = width_;
                ev["height"] = height_;
                ev["dot_x"] = dot_x_;
                ev["dot_y"] = dot_y_;
                sim_event(ev);
                return 0;
            }
            case VIDIOC_DQBUF: {
                auto* buf = static_cast<v4l2_buffer*>(arg);
                if (!d.queued) return fail(EINVAL);
                if (!d.ready) return fail(EAGAIN);
                uint64_t v;
                (void)!read(d.efd, &v, sizeof v);
                buf->index = 0;
                buf->bytesused = d.bytes;
                buf->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
                d.queued = d.ready = false;
                return 0;
            }
            default:
                return fail(ENOTTY);
        }
    }

    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override {
        std::lock_guard<std::mutex> lk(mtx_);
        auto it = devices_.find(fd);
        if (it == devices_.end()) return v4l2_device::mmap(length, prot, flags, fd, offset);
        auto& d = it->second;
        // Only offset 0 and lengths up to the buffer's size are mapped.
        if (d.generation != generation_ || !d.buffer || offset != 0 || length > d.buffer->size()) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        // mapped_ holds a reference to the buffer, so the memory stays valid after close until
        // munmap.
        mapped_[d.buffer->data()] = d.buffer;
        return d.buffer->data();
    }

    int munmap(void* addr, size_t length) override {
        std::lock_guard<std::mutex> lk(mtx_);
        // A mapping is recognised by its address alone.
        if (mapped_.erase(addr)) return 0;
        return v4l2_device::munmap(addr, length);
    }

    int close(int fd) override {
        std::lock_guard<std::mutex> lk(mtx_);
        if (devices_.erase(fd) == 0) return v4l2_device::close(fd);
        // Closes the eventfd that served as the descriptor.
        return ::close(fd);
    }

    // The commands, under the driver's lock.
    std::string command(const std::vector<std::string>& args) {
        std::lock_guard<std::mutex> lk(mtx_);
        // The commands only ever create or remove video0, whatever node numbers open accepts.
        const std::string node = root_ + "/dev/video0";
        if (args.size() == 1 && args[0] == "off") {
            ++generation_;  // open descriptors are gone with the device
            // Removing the node makes later opens fail with ENOENT.
            unlink(node.c_str());
            return "sim: ok camera off";
        }
        if (args.size() == 1 && args[0] == "on") {
            stalled_ = false;
            // Recreates the node and clears the stall. generation_ is left alone, so descriptors
            // opened before "off" keep failing with ENODEV.
            write_file_atomic(node, "");
            return "sim: ok camera on";
        }
        if (args.size() == 1 && args[0] == "stall") {
            stalled_ = true;
            return "sim: ok camera stall";
        }
        if (args.size() == 2 && args[0] == "dot" && args[1] == "none") {
            dot_x_ = dot_y_ = -1;
            return "sim: ok camera dot none";
        }
        if (args.size() == 3 && args[0] == "dot") {
            // atoi turns non-numeric text into 0.
            dot_x_ = atoi(args[1].c_str());
            dot_y_ = atoi(args[2].c_str());
            return "sim: ok camera dot";
        }
        if (args.size() == 3 && args[0] == "size") {
            int w = atoi(args[1].c_str()), h = atoi(args[2].c_str());
            if (w < 16 || h < 16 || w > 8192 || h > 8192) return "sim: camera size W H (16 to 8192)";
            const uint32_t before = buffer_size();
            // From here on, S_FMT grants this size whatever the caller asks for.
            fixed_size_ = true;
            width_ = w;
            height_ = h;
            // A frame that no longer fits the mapped buffer needs a new
            // format: the device goes away and comes back.
            if (buffer_size() > before) ++generation_;
            return "sim: ok camera size";
        }
        return "sim: camera off|on | dot X Y | dot none | stall | size W H";
    }

private:
    int fail(int e) {
        errno = e;
        return -1;
    }
    // Room for a frame of the granted size, as a driver sizes it.
    uint32_t buffer_size() const {
        // Width times height times 1.5, with a floor of 1 MiB: 640x480 gives 460,800, so the
        // result is 1,048,576. The 64-bit product keeps 8192x8192 from overflowing.
        return static_cast<uint32_t>(std::max<int64_t>(int64_t{width_} * height_ * 3 / 2, 1 << 20));
    }
    void render_locked() {
        // The cached JPEG is reused while size and dot are unchanged. rendered_x_ starts at -2, a
        // value the dot never takes, so the first call always renders.
        if (rendered_w_ == width_ && rendered_h_ == height_ && rendered_x_ == dot_x_ && rendered_y_ == dot_y_) return;
        jpeg_ = sim_camera_render(width_, height_, dot_x_, dot_y_);
        jpeg_md5_ = md5_hex(jpeg_.data(), jpeg_.size());
        rendered_w_ = width_;
        rendered_h_ = height_;
        rendered_x_ = dot_x_;
        rendered_y_ = dot_y_;
    }

    const std::string root_;
    std::mutex mtx_;
    std::map<int, open_device> devices_;
    std::map<void*, std::shared_ptr<std::vector<unsigned char>>> mapped_;
    unsigned generation_ = 0;
    bool stalled_ = false;
    bool fixed_size_ = false;
    int width_ = 4656, height_ = 3496;
    int dot_x_ = -1, dot_y_ = -1;
    int rendered_w_ = 0, rendered_h_ = 0, rendered_x_ = -2, rendered_y_ = -2;
    std::string jpeg_;
    std::string jpeg_md5_;
};

}  // namespace

// The node is created before the driver is installed, so the first open already finds it. The
// command lambda holds a reference that keeps the driver alive.
bool sim_camera_start(const std::string& root) {
    auto driver = std::make_shared<sim_camera_driver>(root);
    if (!write_file_atomic(root + "/dev/video0", "")) return false;
    set_camera_device(driver);
    sim_register_command("camera", "camera off|on | dot X Y | dot none | stall | size W H",
                         [driver](const std::vector<std::string>& args) { return driver->command(args); });
    return true;
}
