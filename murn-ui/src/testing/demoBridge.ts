import { installFakeBridge } from './fakeBridge';

export function installDemoBridge(): void {
  installFakeBridge({ ui_note: () => null });
}
