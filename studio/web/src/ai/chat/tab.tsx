import { ChatPlayground } from './ChatPlayground';

export const aiTab = { id: 'chat' as const, component: ChatPlayground };
