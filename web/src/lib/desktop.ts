// The bridge of the desktop program: present only inside its windows.
export interface DesktopBridge {
  available: boolean;
  call(operation: string, ...args: unknown[]): Promise<Record<string, unknown>>;
}

declare global {
  interface Window {
    vesperonDesktop?: DesktopBridge;
  }
}

export function desktopBridge(): DesktopBridge | null {
  const bridge = window.vesperonDesktop;
  return bridge && bridge.available && typeof bridge.call === 'function' ? bridge : null;
}

export async function desktopCall(operation: string, ...args: unknown[]): Promise<Record<string, unknown>> {
  const bridge = desktopBridge();
  if (!bridge) return { ok: false, error: 'Output desktop tidak tersedia.' };
  try {
    return (await bridge.call(operation, ...args)) ?? { ok: false };
  } catch (failure) {
    return { ok: false, error: failure instanceof Error ? failure.message : String(failure) };
  }
}
