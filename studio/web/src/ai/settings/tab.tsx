import { SettingsTab } from './SettingsTab';

export const aiTab = { id: 'settings' as const, component: SettingsTab };
