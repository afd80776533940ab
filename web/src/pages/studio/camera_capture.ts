// The Studio's own cameras on air: a device feed (webcam, capture card) is captured here with the
// browser's camera access and published to the outputs through the page's FeedStreamHub. One camera
// at a time is captured; it is released as soon as it leaves the air.
import type { FeedStreamHub } from '../../live/feed_stream';
import { feedKind } from '../../live/feed_view';
import type { LiveFeed } from '../../live/state';

const DEVICE_TYPES = new Set(['video_device', 'webcam', 'capture_card']);

/** True for feeds whose picture this page captures itself. */
export function capturedHere(feed: LiveFeed | null): boolean {
  return feed !== null && DEVICE_TYPES.has(feed.type) && feedKind(feed) === 'webrtc';
}

/** The constraints of a device feed: its device (by id, else by label), size and frame rate. */
export async function videoConstraints(config: Record<string, unknown>): Promise<MediaTrackConstraints> {
  const text = (value: unknown) => (typeof value === 'string' ? value.trim() : '');
  const constraints: MediaTrackConstraints = {};
  const wantedId = text(config.device_id).replace(/^browser:/, '');
  const wantedLabel = text(config.device_label).toLowerCase();
  const devices = (await navigator.mediaDevices.enumerateDevices().catch(() => [])).filter((d) => d.kind === 'videoinput');
  const byId = devices.find((d) => d.deviceId && d.deviceId === wantedId);
  const byLabel = wantedLabel ? devices.find((d) => d.label.toLowerCase() === wantedLabel) : undefined;
  const chosen = byId ?? byLabel;
  if (chosen) constraints.deviceId = { exact: chosen.deviceId };
  const size = /^(\d{2,5})x(\d{2,5})$/.exec(text(config.resolution));
  if (size) {
    constraints.width = { ideal: Number(size[1]) };
    constraints.height = { ideal: Number(size[2]) };
  } else if (text(config.resolution) === 'maximum') {
    constraints.width = { ideal: 3840 };
    constraints.height = { ideal: 2160 };
  }
  if (typeof config.fps === 'number' && config.fps > 0) constraints.frameRate = { ideal: config.fps };
  return constraints;
}

export class StudioCameras {
  private readonly hub: () => FeedStreamHub;
  private feedId = '';
  private stream: MediaStream | null = null;
  private pending = 0;

  constructor(hub: () => FeedStreamHub) {
    this.hub = hub;
  }

  /**
   * Captures the camera of `feed` when it is one of this page's devices, and releases whatever was
   * captured before. Resolves false when the camera could not be opened.
   */
  async sync(feed: LiveFeed | null, config: Record<string, unknown>): Promise<boolean> {
    const wanted = capturedHere(feed) ? feed!.id : '';
    if (wanted === this.feedId) return true;
    this.release();
    if (!wanted) return true;
    this.feedId = wanted;
    const attempt = ++this.pending;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ video: await videoConstraints(config), audio: false });
      if (attempt !== this.pending || this.feedId !== wanted) {
        stream.getTracks().forEach((track) => track.stop());
        return true;
      }
      this.stream = stream;
      this.hub().publish(wanted, stream);
      return true;
    } catch {
      if (attempt === this.pending) this.feedId = '';
      return false;
    }
  }

  release(): void {
    this.pending++;
    if (this.feedId) this.hub().unpublish(this.feedId);
    this.stream?.getTracks().forEach((track) => track.stop());
    this.stream = null;
    this.feedId = '';
  }
}
