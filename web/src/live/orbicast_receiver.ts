// The Studio's side of a phone camera pairing: announces itself, answers the phone's offers (a new
// offer replaces the connection: the phone reconnecting after a Wi-Fi drop) and hands the received
// video on as a MediaStream.
import { gatheringDone, newSignalId, OrbicastChannel, ORBICAST_RTC_CONFIG, type OrbicastSignal, type SignalPath } from './orbicast';

export type ReceiverStatus = 'waiting' | 'connecting' | 'connected' | 'lost';

export interface ReceiverEvents {
  onStream: (stream: MediaStream) => void;
  onStatus: (status: ReceiverStatus) => void;
}

export class OrbicastReceiver {
  readonly code: string;
  /** Tells the phone that a new Studio page listens (after a reload), so it offers again at once. */
  private readonly id = newSignalId();
  private readonly channel: OrbicastChannel;
  private readonly events: ReceiverEvents;
  private pc: RTCPeerConnection | null = null;
  private answeredId = '';
  private readyTimer = 0;

  constructor(code: string, key: string, events: ReceiverEvents) {
    this.code = code;
    this.events = events;
    this.channel = new OrbicastChannel(code, key, 'receiver', {
      onSignal: (signal, path) => void this.receive(signal, path),
      onPeer: (role) => {
        if (role === 'camera') void this.channel.send(this.ready(), 'socket');
      },
      onPath: (up) => {
        if (up) void this.channel.send(this.ready(), 'socket');
      },
    });
    events.onStatus('waiting');
    void this.channel.sendEverywhere(this.ready());
    // A phone that opened its page long before keeps its first offer; one that is waiting for a
    // ready announcement in the mailbox gets a fresh one now and then until it connects.
    this.readyTimer = window.setInterval(() => {
      if (!this.pc || this.pc.connectionState === 'failed' || this.pc.connectionState === 'closed') {
        void this.channel.sendEverywhere(this.ready());
      }
    }, 5000);
  }

  private ready(): OrbicastSignal {
    return { receiverReady: true, receiver: this.id };
  }

  close(): void {
    window.clearInterval(this.readyTimer);
    this.pc?.close();
    this.pc = null;
    this.channel.close();
  }

  private async receive(signal: OrbicastSignal, path: SignalPath): Promise<void> {
    if (signal.type !== 'offer' || typeof signal.sdp !== 'string' || !signal.id || signal.id === this.answeredId) return;
    this.answeredId = signal.id;
    this.pc?.close();
    const pc = new RTCPeerConnection(ORBICAST_RTC_CONFIG);
    this.pc = pc;
    this.events.onStatus('connecting');
    pc.ontrack = (event) => {
      const stream = event.streams[0] ?? new MediaStream([event.track]);
      this.events.onStream(stream);
    };
    pc.onconnectionstatechange = () => {
      if (this.pc !== pc) return;
      if (pc.connectionState === 'connected') this.events.onStatus('connected');
      if (pc.connectionState === 'failed' || pc.connectionState === 'disconnected') this.events.onStatus('lost');
    };
    try {
      await pc.setRemoteDescription({ type: 'offer', sdp: signal.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      await gatheringDone(pc);
      if (this.pc !== pc) return;
      await this.channel.send({ type: 'answer', id: signal.id, sdp: pc.localDescription?.sdp ?? '', receiver: this.id }, path);
    } catch {
      if (this.pc === pc) this.events.onStatus('lost');
    }
  }
}
