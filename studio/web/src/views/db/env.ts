// What the views use of the database module's frame: the props it hands each tab.
export type { DbTabProps as ViewsEnv } from '../../frame/DatabaseStudio';
