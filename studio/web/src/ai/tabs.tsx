// The AI module's screens. Each screen folder contributes a `tab.tsx` exporting
// `aiTab = { id, component }`, so folders add their screens without editing this file.
import type { ComponentType } from 'react';
import type { AiTabId, AiTabProps } from '../frame/AiGuru';
import './ai.css';

interface TabModule {
  aiTab?: { id: AiTabId; component: ComponentType<AiTabProps> };
}

const found = import.meta.glob<TabModule>('./*/tab.tsx', { eager: true });

export const aiTabs: Partial<Record<AiTabId, ComponentType<AiTabProps>>> = {};
for (const mod of Object.values(found)) {
  if (mod.aiTab) aiTabs[mod.aiTab.id] = mod.aiTab.component;
}
