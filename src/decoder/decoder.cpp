#include "decoder/decoder.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/address.hpp"
#include "api/http.hpp"
#include "decoder/fetch.hpp"
#include "decoder/http.hpp"
#include "decoder/stream.hpp"
#include "log/log.hpp"

namespace tk::decoder {

namespace {

// The link from a connection's reader to its decoding thread.
struct Link {
  explicit Link(std::stop_source gave_up) : gave_up(std::move(gave_up)) {}

  runtime::BoundedQueue<Bytes> queue{kChunkQueue};
  std::stop_source gave_up;  // ends the connection's transfer, even while no data comes

  // The thread gave up on the stream: its cause goes to the log, as the connection's own
  // entry only says that the thread stopped.
  void fail(const std::string& cause) {
    log::write("error", fmt::format("декодер: {}", cause));
    gave_up.request_stop();
    queue.close();
  }
};

// The decoding thread of one connection: chunks in, pictures of `generation` out, until
// the queue is closed and drained. After a retune nothing it made would be shown, so it
// stops decoding at once.
void decode_thread(std::shared_ptr<Link> link, std::shared_ptr<Output> output, std::uint64_t generation) {
  try {
    auto decoder = StreamDecoder::create([&](Bytes jpeg) { output->publish(generation, std::move(jpeg)); });
    if (!decoder) return link->fail(decoder.error());
    while (auto chunk = link->queue.pop()) {
      if (!output->current(generation)) break;
      if (auto pushed = decoder->push(*chunk, link->queue.size() > 0); !pushed) return link->fail(pushed.error());
    }
  } catch (const std::exception& e) {
    return link->fail(e.what());
  }
  link->queue.close();
}

void abandon(std::shared_ptr<runtime::Task> task) {
  if (!task) return;
  task->abort();
  runtime::spawn([task] { task->join(); });
}

}  // namespace

Ended decode_stream(std::stop_token st, const std::string& url, std::shared_ptr<Output> output,
                    std::uint64_t generation, milliseconds stall) {
  auto client = api::build_client();
  if (!client) return {client.error().display()};

  std::shared_ptr<Link> link;
  std::optional<std::string> no_thread;
  // The transfer ends at the task's stop or once the decoding thread gives up.
  std::stop_source ends;
  std::stop_callback forward(st, [&ends] { ends.request_stop(); });
  api::HttpRequest req = live_request(url, ends.get_token(), stall);
  req.read_body_if = [&](long status) {
    if (status < 200 || status > 299) return false;
    try {
      link = std::make_shared<Link>(ends);
      std::thread(decode_thread, link, output, generation).detach();
      return true;
    } catch (const std::exception& e) {
      no_thread = e.what();
      link.reset();
      return false;
    }
  };
  req.on_data = [&](std::string_view chunk) {
    try {
      // Waits while the queue is full: the network is read at the decoding speed.
      return link && link->queue.push(Bytes(chunk.begin(), chunk.end()), st);
    } catch (const std::exception&) {
      return false;
    }
  };
  auto ex = client->send(req);
  if (link) link->queue.close();

  if (st.stop_requested()) return {};
  if (no_thread) return {fmt::format("поток декодирования не запустился: {}", *no_thread), true};
  if (ends.stop_requested()) return {"поток декодера остановился"};
  if (auto broken = broken_connection(ex, stall)) return {*broken};
  if (!ex.body_read) return {"поток декодера остановился"};
  return {"поток закончился"};
}

std::string mjpeg_part_head(std::size_t length) {
  return fmt::format("--{}\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", kBoundary, length);
}

Decoder::~Decoder() {
  if (task_) task_->abort();
  server_.reset();
}

void Decoder::abort_task() { abandon(std::exchange(task_, nullptr)); }

Result<std::shared_ptr<Decoder>> Decoder::start(Timings timings) {
  std::shared_ptr<Decoder> d(new Decoder());
  d->timings_ = timings;
  d->output_ = std::make_shared<Output>(timings.idle);
  d->audio_ = Audio::create(timings.pause, timings.stall, timings.idle);
  auto server = net::HttpServer::start(
      "декодер", [output = d->output_, audio = d->audio_, pacing = timings.pacing](const net::Request& req) {
        return answer(*output, *audio, pacing, req);
      });
  if (!server) return err(server.error());
  d->server_ = std::move(*server);
  d->port_ = d->server_->port();
  return d;
}

void Decoder::tune(const config::ServerConfig& server, std::uint32_t camera, const std::string& stream) {
  Key key{api::origin(server), camera, stream};
  std::string url = api::stream_url(server, camera, stream);
  if (current_ == key && !output_->demand().closed() && output_->stopped_giving(kStalePictures)) {
    log::write("info", fmt::format("декодер (камера {}): кадров нет дольше {} с, подключаюсь заново", camera,
                                   kStalePictures.count() / 1000));
    current_.reset();
  }
  if (current_ != key) {
    abort_task();
    std::uint64_t generation = output_->next_generation(true);
    output_->request();
    std::string label = fmt::format("камера {}", camera);
    task_ = std::make_shared<runtime::Task>(
        [url, label, output = output_, generation, t = timings_](std::stop_token st) {
          bool fatal = false;
          auto connect = [&](std::stop_token wanted) {
            for (;;) {
              Ended ended = decode_stream(wanted, url, output, generation, t.stall);
              if (wanted.stop_requested()) return;
              log::write("error", fmt::format("декодер ({}): {}", label, ended.why));
              fatal = ended.fatal;
              if (fatal || !runtime::sleep_for(wanted, t.pause)) return;
            }
          };
          while (output->demand().run_while_wanted(st, connect) && !fatal)
            log::write("info", fmt::format("декодер ({}): кадры никто не читает {} с, соединение закрыто", label,
                                           t.idle.count() / 1000));
        });
    current_ = std::move(key);
  } else {
    output_->request();
  }
  audio_->tune(fmt::format("{}&audio=1", url));
}

Status Decoder::await_first_frame(std::stop_token st) {
  if (output_->ready().get()) return {};
  if (output_->ready().wait(st, timings_.first_frame)) return {};
  if (st.stop_requested()) return err("декодер остановился, не дав ни кадра");
  return err("декодер не дал первого кадра");
}

void Decoder::stop() {
  abort_task();
  // The aborted connection's thread may still hold chunks: none of its pictures go out.
  output_->next_generation(false);
  current_.reset();
  audio_->tune(std::nullopt);
}

Result<DecoderUrls> start_decoder(AppState& app, const config::ServerConfig& server, std::uint32_t camera,
                                  const std::string& stream, Timings timings) {
  std::lock_guard slot_lock(app.decoder_slot.lock);
  auto& slot = app.decoder_slot.value;
  if (!slot) {
    auto created = Decoder::start(timings);
    if (!created) return err(created.error());
    slot = std::move(*created);
  }
  slot->tune(server, camera, stream);
  // The page reads once it has the answer: until then the start wants the pictures.
  auto wanted = slot->output().demand().hold();
  if (auto first = slot->await_first_frame(); !first) return err(first.error());
  DecoderUrls urls{slot->url("/decoded.mjpeg"), std::nullopt};
  // Learned while the first picture was awaited; the wait is for a head that comes late.
  if (auto sound = slot->audio().format({}, slot->timings().sound); sound && page_plays(*sound))
    urls.audio_url = slot->url("/decoded.mp3");
  return urls;
}

}  // namespace tk::decoder
